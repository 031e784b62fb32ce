// Today's calendar events in the home page's rail: the next one as a card
// with its record, join and last-minutes actions, up to two more as rows.

import { useQuery } from "@tanstack/react-query";
import type { CalendarEvent } from "../../api/types";
import { Button } from "../../components/button";
import { EventLinkButton, EventRecordButton } from "../../components/event-buttons";
import { attendeeSummary, eventPhase, eventTimeHint, formatTime } from "../../lib/format";
import { useNow } from "../../lib/hooks";
import { openUrl } from "../../lib/shell-wrappers";
import { Link } from "../../router/link";
import { selectRecording, useLive } from "../../state/live";
import { queries } from "../../state/queries";
import { useStartRecording } from "../../features/recording/start";
import { todaysEvents } from "./listing";

const phaseLabels = { live: "进行中", soon: "即将开始", later: "稍后", past: "" } as const;

// The server finds the earlier meeting of the event's title: no list of every meeting is read here.
function LastMinutes({ event }: { event: CalendarEvent }) {
  const earlier = useQuery(queries.previousMeeting(event.title, event.start)).data;
  if (!earlier) return null;
  return (
    <Link to={`/meetings/${encodeURIComponent(earlier.id)}`} className="text-link">
      上次纪要
    </Link>
  );
}

export function TodayEvents({ events }: { events: CalendarEvent[] }) {
  const now = useNow();
  const recording = useLive(selectRecording);
  const { start, startingId } = useStartRecording();
  const shown = todaysEvents(events, now);
  if (shown.length === 0) return null;
  const [first, ...rest] = shown;
  const phase = eventPhase(first, now);
  const hint = eventTimeHint(first, now);
  return (
    <section className="today-events" aria-label="今日日程">
      <div className="event-card">
        <div className="event-when">
          {[phaseLabels[phase], formatTime(first.start)].filter(Boolean).join(" ")}
          {hint ? ` · ${hint}` : ""}
        </div>
        <div className="event-title">{first.title}</div>
        <div className="event-meta">{[attendeeSummary(first), first.location].filter(Boolean).join(" · ")}</div>
        <div className="event-actions">
          {recording ? null : (
            <Button variant="primary" icon={<span className="rec-dot" />} loading={startingId === first.id} onClick={() => start({ event: first })}>
              开始录音
            </Button>
          )}
          {first.joinUrl ? (
            <Button variant="outline" onClick={() => void openUrl(first.joinUrl!).catch(() => undefined)}>
              加入
            </Button>
          ) : null}
          <LastMinutes event={first} />
        </div>
      </div>
      {rest.map((event) => (
        <div key={event.id} className="event-row">
          <span className="tabular muted">{formatTime(event.start)}</span>
          <span className="event-title truncate-1">{event.title}</span>
          <span className="muted">{eventTimeHint(event, now)}</span>
          <LastMinutes event={event} />
          <span className="event-row-actions">
            {recording ? null : <EventRecordButton loading={startingId === event.id} onClick={() => start({ event })} />}
            {event.joinUrl ? <EventLinkButton url={event.joinUrl} /> : null}
          </span>
        </div>
      ))}
    </section>
  );
}
