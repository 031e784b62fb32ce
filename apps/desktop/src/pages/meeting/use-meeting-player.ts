// The player follows the meeting while the page lives, with its keys.

import { useEffect } from "react";
import { api } from "../../api/routes";
import type { MeetingSummary, Segment } from "../../api/types";
import { useHotkey } from "../../features/shortcuts/hotkeys";
import { loadPlayer, skip, togglePlay, unloadPlayer } from "../../features/meetings/turn-view";

export function useMeetingPlayer(meeting: MeetingSummary, segments: Segment[] | undefined): void {
  const id = meeting.id;
  useEffect(() => {
    if (meeting.hasAudio) loadPlayer(id, api.audioUrl(id), meeting.durationMs, segments ?? []);
  }, [id, meeting.hasAudio, meeting.durationMs, segments]);
  useEffect(() => () => unloadPlayer(), []);
  useHotkey("space", () => togglePlay(), { shortcut: "play", enabled: meeting.hasAudio });
  useHotkey("arrowleft", () => skip(-5000), { shortcut: "seek", enabled: meeting.hasAudio });
  useHotkey("arrowright", () => skip(5000), { shortcut: "seek", enabled: meeting.hasAudio });
}
