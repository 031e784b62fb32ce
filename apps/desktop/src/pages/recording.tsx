import { EmptyState } from "../components/page";
import { Icon } from "../components/icons";
import { formatClock } from "../lib/format";
import { selectRecording, useLive } from "../state/live";
import { PendingPage } from "./placeholder";

export default function RecordingPage() {
  const recording = useLive(selectRecording);
  const elapsed = useLive((s) => s.elapsedMs);
  return (
    <PendingPage title="录音" icon="mic">
      {recording ? (
        <EmptyState
          icon={<Icon name="mic" size={28} />}
          title={recording.title || "正在录音"}
          description={<span className="tabular">{recording.phase === "paused" ? "已暂停" : formatClock(elapsed)}</span>}
          live
        />
      ) : (
        <EmptyState icon={<Icon name="mic" size={28} />} title="没有正在进行的录音" />
      )}
    </PendingPage>
  );
}
