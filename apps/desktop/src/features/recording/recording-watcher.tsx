// Mounted once in the main window's frame: when a recording ends it moves the
// user on (to its meeting, or home after a discard) and says what happened;
// while the recording is about to stop by itself away from its page, it
// offers to keep recording.

import { useEffect, useRef } from "react";
import { useRouter, useRouterState } from "../../router/router";
import { dismissToast, toast } from "../../state/toasts";
import { selectRecording, useLive, type LiveRecording } from "../../state/live";
import { useRecordingControl } from "./mutations";

/** Set before a discard request, cleared when it fails; read and cleared here. */
export const discardFlag = { discarding: false };

const onRecordingPage = (location: string) => location.split(/[?#]/)[0] === "/recording";

export function RecordingWatcher() {
  const router = useRouter();
  const { location } = useRouterState();
  const recording = useLive(selectRecording);
  const keep = useRecordingControl();
  const previous = useRef<LiveRecording | null>(null);
  const savingNotice = useRef<string | null>(null);
  const keepRef = useRef(keep);
  keepRef.current = keep;

  useEffect(() => {
    const before = previous.current;
    previous.current = recording;
    if (recording) {
      if (recording.phase === "saving" && before?.phase !== "saving") {
        savingNotice.current = recording.notice !== null && recording.notice !== before?.notice ? recording.notice : null;
      }
      return;
    }
    if (!before) return;
    const here = onRecordingPage(router.state.location);
    if (discardFlag.discarding || before.phase === "starting") {
      const discarded = discardFlag.discarding;
      discardFlag.discarding = false;
      if (here) router.navigate("/", { replace: true });
      if (discarded) toast.success("录音已丢弃");
      return;
    }
    const meeting = `/meetings/${before.meetingId}`;
    const notice = savingNotice.current;
    savingNotice.current = null;
    if (here) {
      router.navigate(meeting, { replace: true });
      if (notice) toast.info(notice);
      return;
    }
    toast.success(notice ?? "录音已保存，正在转写", { action: { label: "打开", run: () => router.navigate(meeting) } });
  }, [recording, router]);

  const autoStop = recording !== null && recording.autoStopInS !== null && !onRecordingPage(location);
  useEffect(() => {
    if (!autoStop) return;
    const key = toast.warning("长时间无人发言，录音即将自动结束", {
      id: "auto-stop",
      duration: 0,
      action: { label: "继续录音", run: () => keepRef.current.mutate("keep") },
    });
    return () => dismissToast(key);
  }, [autoStop]);
  return null;
}
