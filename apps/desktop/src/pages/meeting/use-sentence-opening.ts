// Opening a sentence of the meeting: from a citation or quote on the page, or
// from a link (?seg= or ?at=), which is followed once the transcript is there
// and then dropped from the address.

import { useEffect, useMemo, useRef, useState } from "react";
import type { MeetingSummary, Ref, TranscriptView } from "../../api/types";
import type { SentenceOpening } from "../../features/meetings/sentence";
import { playFrom, sentenceLookup } from "../../features/meetings/turn-view";
import { useRouter, useRouterState } from "../../router/router";
import { shellLayoutStore } from "../../state/stores";
import type { FocusRequest } from "./transcript";
import type { Tab } from "./tabs";

interface Options {
  meeting: MeetingSummary;
  transcript: TranscriptView | undefined;
  tab: Tab;
  /** Shows the source beside the minutes, leaving the conversation. */
  showSource: () => void;
  closeAsk: () => void;
}

export function useSentenceOpening({ meeting, transcript, tab, showSource, closeAsk }: Options) {
  const id = meeting.id;
  const router = useRouter();
  const search = useRouterState().match?.search ?? {};
  const [focus, setFocus] = useState<FocusRequest | null>(null);
  const nonce = useRef(0);
  const focusSentence = (segmentId: number) => setFocus({ segmentId, nonce: ++nonce.current });

  const sentences: SentenceOpening = useMemo(
    () => ({
      meetingId: id,
      lookup: (ref) => sentenceLookup(transcript, ref),
      open: (ref: Ref) => {
        focusSentence(ref.segmentId);
        if (tab === "minutes") showSource();
        if (meeting.hasAudio) playFrom(ref.startMs);
      },
    }),
    [id, transcript, tab, meeting.hasAudio], // eslint-disable-line react-hooks/exhaustive-deps
  );

  const linkSeg = search.seg as number | undefined;
  const linkAt = search.at as number | undefined;
  useEffect(() => {
    if ((linkSeg === undefined && linkAt === undefined) || !transcript) return;
    const info = linkAt !== undefined ? sentenceLookup(transcript, { startMs: linkAt }) : sentenceLookup(transcript, { segmentId: linkSeg, startMs: 0 });
    if (info) focusSentence(info.segmentId);
    closeAsk();
    if (tab === "minutes") shellLayoutStore.setState({ sourceOpen: true, inspectorOpen: true });
    if (meeting.hasAudio) playFrom(linkAt ?? info?.startMs ?? 0);
    router.navigate(`/meetings/${encodeURIComponent(id)}${tab === "minutes" ? "" : `?tab=${tab}`}`, { replace: true });
  }, [linkSeg, linkAt, transcript]); // eslint-disable-line react-hooks/exhaustive-deps

  return { sentences, focus };
}
