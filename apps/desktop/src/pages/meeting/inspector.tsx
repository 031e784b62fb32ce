// The right panel of a meeting: the conversation about it when asked for,
// else the source beside the minutes or notes when open, else the meeting's
// information.

import type { MeetingDetail, TranscriptView } from "../../api/types";
import { PanelSection } from "../../components/side-panel";
import { AskPanel } from "../../features/ask/panel";
import { useRouter } from "../../router/router";
import { shellLayoutStore } from "../../state/stores";
import { MeetingInfoPanel } from "./side-panel";
import { SourcePanel, type FocusRequest } from "./transcript";
import type { Tab } from "./tabs";

interface InspectorProps {
  detail: MeetingDetail;
  transcript: TranscriptView | undefined;
  tab: Tab;
  asking: boolean;
  sourceOpen: boolean;
  focus: FocusRequest | null;
  /** Closes the conversation or the source; the focus goes back to what opened it. */
  onCloseAsk: () => void;
  onCloseSource: () => void;
}

export function MeetingInspector({ detail, transcript, tab, asking, sourceOpen, focus, onCloseAsk, onCloseSource }: InspectorProps) {
  const router = useRouter();
  const meeting = detail.meeting;
  const id = meeting.id;
  if (asking && meeting.hasTranscript) {
    return (
      <AskPanel
        meetingId={id}
        onCite={(t) =>
          // The sentence link does the rest: focus, the source beside the minutes, playback.
          router.navigate(`/meetings/${encodeURIComponent(t.meetingId)}?${tab === "minutes" ? "" : `tab=${tab}&`}at=${t.startMs}`, {
            replace: t.meetingId === id,
          })
        }
        onClose={onCloseAsk}
      />
    );
  }
  if (sourceOpen && tab !== "transcript" && meeting.hasTranscript) {
    return (
      <PanelSection label="原话">
        <SourcePanel
          detail={detail}
          transcript={transcript}
          focus={focus}
          onClose={() => {
            shellLayoutStore.setState({ sourceOpen: false });
            onCloseSource();
          }}
        />
      </PanelSection>
    );
  }
  return (
    <PanelSection label="会议信息">
      <MeetingInfoPanel
        detail={detail}
        transcript={transcript}
        onOpenChart={tab === "minutes" ? (blockId) => document.getElementById(`block-${blockId}`)?.scrollIntoView({ behavior: "smooth", block: "start" }) : undefined}
      />
    </PanelSection>
  );
}
