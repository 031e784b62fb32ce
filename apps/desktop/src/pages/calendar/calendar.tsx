// The calendar page: the user's events in a month or week grid, with the
// meetings recorded during them and the to-dos due on each day.

import { useEffect, useLayoutEffect, useMemo, useRef, useState, type CSSProperties } from "react";
import { useQuery } from "@tanstack/react-query";
import { DayPicker } from "react-day-picker";
import { zhCN } from "react-day-picker/locale";
import "./calendar.css";
import type { CalendarEvent, CalendarInfo, MeetingAction } from "../../api/types";
import { Button, IconButton } from "../../components/button";
import { Icon } from "../../components/icons";
import { Popover } from "../../components/menu";
import { EmptyState, PageHeader } from "../../components/page";
import { Tooltip } from "../../components/tooltip";
import { useNow, useToday } from "../../lib/hooks";
import { openUrl } from "../../lib/shell-wrappers";
import { radioGroupKeyDown, radioTabIndex } from "../../lib/radio";
import { Link } from "../../router/link";
import { useRouter } from "../../router/router";
import { selectRecording, useLive } from "../../state/live";
import { queries } from "../../state/queries";
import { useStartRecording } from "../../features/recording/start";
import { useUpdateAction } from "../../features/meetings/action-mutations";
import { CALENDAR_DENIED_HINT } from "../../features/calendar/access";
import {
  CalendarContext,
  calendarViewStore,
  setAnchor,
  todosByDay,
  useCalendarData,
  useCalendarQueries,
  useCalendarReady,
  useCalendarView,
  useConnectCalendar,
} from "./hooks";
import {
  blockLines,
  colorSlot,
  dayKey,
  dayName,
  dayNumberText,
  daySegments,
  dayWithWeekday,
  eventStatus,
  eventTimeText,
  formatHhmm,
  hourPx,
  isAllDayLike,
  lanesForHeight,
  layoutBars,
  limitLanes,
  monthWeeks,
  placeSegment,
  rangeOf,
  relativeTime,
  segmentHeight,
  segmentTop,
  stepAnchor,
  viewDays,
  viewTitle,
  weekDays,
  weekdayNames,
  type Bar,
  type Segment,
} from "./layout";

const slotVars = (color: string): CSSProperties => {
  const slot = colorSlot(color);
  return slot === 0
    ? ({ "--ev-ink": "var(--muted-fg)", "--ev-soft": "var(--secondary)" } as CSSProperties)
    : ({ "--ev-ink": `var(--spot${slot}-ink)`, "--ev-soft": `var(--spot${slot}-bg)` } as CSSProperties);
};

function eventLabel(e: CalendarEvent, now: number, status: string): string {
  const suffix = status === "recording" ? "，正在录音" : status === "recorded" ? "，已录音" : "";
  return `${e.title}，${eventTimeText(e, now)}${suffix}`;
}

// The event element: recorded or recording events open their page, others a details card.

function EventDetails({ event }: { event: CalendarEvent }) {
  const { now, calendars } = useCalendarData();
  const recording = useLive(selectRecording);
  const { start, startingId } = useStartRecording();
  const past = event.end <= now;
  const relative = relativeTime(event, now);
  const later = relative !== undefined && event.start - now > 8 * 3_600_000;
  const calendar: CalendarInfo | undefined = calendars.find((c) => c.id === event.calendarId);
  const link = event.joinUrl?.replace(/^[a-z][a-z0-9+.-]*:\/\//i, "");
  return (
    <div className="event-details" style={slotVars(event.color)}>
      <div className="event-details-title">
        <span className="ev-dot" />
        <span className="selectable clamp-3">{event.title}</span>
      </div>
      <div className="muted">{eventTimeText(event, now)}</div>
      {relative ? <div className={later ? "muted" : "brand-text"}>{relative}</div> : null}
      <dl className="event-facts">
        {event.attendees.length > 0 ? (
          <>
            <dt>参会人</dt>
            <dd className="clamp-3">{event.attendees.join("、")}</dd>
          </>
        ) : null}
        {event.location ? (
          <>
            <dt>地点</dt>
            <dd className="clamp-2">{event.location}</dd>
          </>
        ) : null}
        {link ? (
          <>
            <dt>会议链接</dt>
            <dd className="truncate-1">{link}</dd>
          </>
        ) : null}
        {calendar ? (
          <>
            <dt>日历</dt>
            <dd>
              <span className="ev-dot" style={slotVars(calendar.color)} /> {calendar.title}
            </dd>
          </>
        ) : null}
      </dl>
      {!past && (!recording || event.joinUrl) ? (
        <div className="event-actions">
          {!recording ? (
            <Button variant="primary" icon={<span className="rec-dot" />} loading={startingId === event.id} onClick={() => start({ event })}>
              开始录音
            </Button>
          ) : null}
          {event.joinUrl ? (
            <Button variant="outline" onClick={() => void openUrl(event.joinUrl!).catch(() => undefined)}>
              加入会议
            </Button>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}

function EventElement({
  event,
  className,
  style,
  children,
  tooltip,
}: {
  event: CalendarEvent;
  className: string;
  style?: CSSProperties;
  children: React.ReactNode;
  tooltip: boolean;
}) {
  const router = useRouter();
  const { now, recordingMeetingId } = useCalendarData();
  const [open, setOpen] = useState(false);
  const status = eventStatus(event, now, recordingMeetingId);
  const past = event.end <= now;
  const tip = status === "recording" ? "正在录音" : `${event.title}\n${formatHhmm(event.start)} – ${formatHhmm(event.end)}`;
  const classes = `${className} ev-${status}${past ? " ev-past" : ""}`;
  // Shown when forced (narrow or cascaded blocks) or when a text is cut off; never over the card.
  const content = (
    <Tooltip
      content={tip}
      disabled={open}
      shouldOpen={(el) =>
        tooltip ||
        [...el.querySelectorAll<HTMLElement>(".truncate-1, [class*='clamp-']")].some(
          (t) => t.scrollWidth > t.clientWidth + 1 || t.scrollHeight > t.clientHeight + 1,
        )
      }
    >
      <span className="ev-content">{children}</span>
    </Tooltip>
  );
  const props = {
    type: "button" as const,
    className: classes,
    style: { ...slotVars(event.color), ...style },
    "aria-label": eventLabel(event, now, status),
    "data-event": event.id,
    "data-slot": colorSlot(event.color),
  };
  if (status === "recording" || status === "recorded") {
    const go = () => router.navigate(status === "recording" ? "/recording" : `/meetings/${encodeURIComponent(event.meetingId!)}`);
    return (
      <button {...props} onClick={go}>
        {content}
      </button>
    );
  }
  return (
    <Popover open={open} onOpenChange={setOpen} side="right" align="start" width={300} label={event.title} trigger={<button {...props}>{content}</button>}>
      <EventDetails event={event} />
    </Popover>
  );
}

// Month view.

function BarContent({ bar }: { bar: Bar }) {
  const { now, recordingMeetingId } = useCalendarData();
  const status = eventStatus(bar.event, now, recordingMeetingId);
  const filled = isAllDayLike(bar.event) || bar.span > 1 || bar.continuesBefore || bar.continuesAfter;
  if (filled) return <span className="truncate-1">{bar.event.title}</span>;
  return (
    <>
      {status === "recording" ? <span className="rec-dot pulse" /> : status === "recorded" ? <Icon name="check" size={11} className="ev-check" /> : <span className="ev-dot" />}
      <span className="ev-time tabular">{formatHhmm(bar.event.start)}</span>
      <span className="truncate-1">{bar.event.title}</span>
    </>
  );
}

function barClass(bar: Bar): string {
  const filled = isAllDayLike(bar.event) || bar.span > 1 || bar.continuesBefore || bar.continuesAfter;
  return `cal-bar${filled ? " filled" : " line"}${bar.continuesBefore ? " cont-before" : ""}${bar.continuesAfter ? " cont-after" : ""}`;
}

function BarRow({ bars }: { bars: Bar[] }) {
  return (
    <>
      {bars.map((bar) => (
        <EventElement
          key={bar.event.id}
          event={bar.event}
          tooltip={false}
          className={barClass(bar)}
          style={{ gridColumn: `${bar.start + 1} / span ${bar.span}`, gridRow: bar.lane + 1 }}
        >
          <BarContent bar={bar} />
        </EventElement>
      ))}
    </>
  );
}

function MonthView() {
  const { events, anchor, today, todos } = useCalendarData();
  const weeks = monthWeeks(anchor);
  const month = new Date(anchor).getMonth();
  const firstRow = useRef<HTMLDivElement | null>(null);
  const [rowHeight, setRowHeight] = useState<number | null>(null);
  const [narrow, setNarrow] = useState(false);
  useLayoutEffect(() => {
    const row = firstRow.current;
    if (!row) return;
    const measure = () => {
      const rect = row.getBoundingClientRect();
      setRowHeight(rect.height);
      // Line events drop their start time when a day is this narrow.
      setNarrow(rect.width / 7 < 110);
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(row);
    return () => observer.disconnect();
  }, []);
  const lanes = lanesForHeight(rowHeight);
  const openWeek = (day: number) => {
    setAnchor(day, today);
    calendarViewStore.setState({ view: "week" });
  };
  return (
    <div className={`cal-month${narrow ? " narrow" : ""}`} role="grid" aria-label="月视图">
      <div className="cal-weekdays" role="row">
        {weekdayNames.map((name) => (
          <div key={name} role="columnheader">
            {name}
          </div>
        ))}
      </div>
      <div className="cal-month-rows">
        {weeks.map((days, w) => {
          const bars = layoutBars(events, days);
          const { shown, hidden } = limitLanes(bars, 7, lanes);
          return (
            <div className="cal-week-row" role="row" key={days[0]} ref={w === 0 ? firstRow : undefined}>
              <div className="cal-day-cells">
                {days.map((day) => {
                  const isToday = day === today;
                  const open = (todos.get(dayKey(day)) ?? []).filter((t) => !t.item.done);
                  return (
                    <div
                      key={day}
                      role="gridcell"
                      className={`cal-day${new Date(day).getMonth() !== month ? " outside" : ""}${day === anchor ? " anchor" : ""}`}
                    >
                      <div className="cal-day-head">
                        <button
                          type="button"
                          className={`cal-day-num${isToday ? " today" : ""}`}
                          aria-label={`${dayName(day)}${isToday ? "，今天" : ""}，查看这一周`}
                          onClick={() => openWeek(day)}
                        >
                          {dayNumberText(day)}
                        </button>
                        {open.length > 0 ? (
                          <button
                            type="button"
                            className={`cal-todo-count${day < today ? " warning" : ""}`}
                            aria-label={`${dayName(day)}有 ${open.length} 项待办，查看这一周`}
                            onClick={() => openWeek(day)}
                          >
                            <Icon name="flag" size={11} />
                            {open.length}
                          </button>
                        ) : null}
                      </div>
                    </div>
                  );
                })}
              </div>
              <div className="cal-bars" style={{ gridTemplateRows: `repeat(${lanes}, 20px)` }}>
                <BarRow bars={shown} />
                {hidden.map((n, c) =>
                  n > 0 ? (
                    <button
                      key={`more-${c}`}
                      type="button"
                      className="cal-more"
                      style={{ gridColumn: c + 1, gridRow: lanes }}
                      onClick={() => openWeek(days[c])}
                    >
                      另有 {n} 项
                    </button>
                  ) : null,
                )}
              </div>
            </div>
          );
        })}
      </div>
    </div>
  );
}

// Week view.

function TodoLine({ entry }: { entry: MeetingAction }) {
  const { today } = useCalendarData();
  const update = useUpdateAction();
  const { item } = entry;
  const overdue = !item.done && !!item.due && item.due < dayKey(today);
  return (
    <div className={`cal-todo${item.done ? " done" : ""}${overdue ? " overdue" : ""}`}>
      <button
        type="button"
        role="checkbox"
        aria-checked={item.done}
        className="round-check"
        aria-label={`${item.done ? "标为未完成：" : "标为完成："}${item.text}`}
        onClick={() => update.mutate({ meetingId: entry.meetingId, actionId: item.id, patch: { done: !item.done } })}
      >
        {item.done ? <Icon name="check" size={10} /> : null}
      </button>
      <Tooltip content={`${item.text}\n${entry.meetingTitle || "未命名会议"}`}>
        <Link to={`/meetings/${encodeURIComponent(entry.meetingId)}`} className="truncate-1">
          {item.text}
        </Link>
      </Tooltip>
    </div>
  );
}

function Block({ segment, columnWidth }: { segment: Segment; columnWidth: number }) {
  const { now, recordingMeetingId } = useCalendarData();
  const place = placeSegment(segment, columnWidth);
  const height = segmentHeight(segment);
  const width = (columnWidth - 6) * place.width;
  const lines = blockLines(height, width, place.cascaded);
  const e = segment.event;
  const status = eventStatus(e, now, recordingMeetingId);
  const detail = [e.attendees.length > 1 ? `${e.attendees.length} 人` : "", e.location ?? ""].filter(Boolean).join(" · ");
  return (
    <EventElement
      event={e}
      tooltip={width < 52 || place.cascaded}
      className={`cal-block${lines.small ? " narrow" : ""}${place.cascaded ? " cascaded" : ""}${segment.continuesBefore ? " cont-before" : ""}${segment.continuesAfter ? " cont-after" : ""}`}
      style={{
        top: segmentTop(segment),
        height,
        left: `calc((100% - 6px) * ${place.left})`,
        width: `calc((100% - 6px) * ${place.width})`,
        zIndex: place.cascaded ? 1 + segment.column : undefined,
      }}
    >
      <span className={`cal-block-title clamp-${lines.title}`}>{e.title}</span>
      {lines.time ? (
        <span className="cal-block-time tabular">
          {status === "recording" ? "正在录音" : width < 112 ? formatHhmm(e.start) : `${formatHhmm(e.start)} – ${formatHhmm(e.end)}`}
        </span>
      ) : null}
      {lines.detail && detail ? <span className="cal-block-detail truncate-1">{detail}</span> : null}
    </EventElement>
  );
}

function WeekView() {
  const { events, anchor, today, now, todos } = useCalendarData();
  const days = weekDays(anchor);
  const todayInView = days.includes(today);
  const allDay = events.filter(isAllDayLike);
  const bars = layoutBars(allDay, days);
  const laneCount = bars.reduce((n, b) => Math.max(n, b.lane + 1), 0);
  const scroller = useRef<HTMLDivElement | null>(null);
  const grid = useRef<HTMLDivElement | null>(null);
  const [columnWidth, setColumnWidth] = useState(120);
  useLayoutEffect(() => {
    const el = grid.current;
    if (!el) return;
    const measure = () => setColumnWidth((el.getBoundingClientRect().width - 52) / 7);
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  useLayoutEffect(() => {
    const minute = todayInView ? Math.max(0, (now - today) / 60_000 - 150) : 8 * 60;
    if (scroller.current) scroller.current.scrollTop = (minute * hourPx) / 60 - 12;
    // Only when the week shown changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [days[0]]);
  const nowMinute = (now - today) / 60_000;
  const segments = useMemo(() => days.map((day) => daySegments(events, day)), [events, days[0]]); // eslint-disable-line react-hooks/exhaustive-deps
  return (
    <div className="cal-week" ref={grid}>
      <div className="cal-week-head">
        <div className="cal-gutter" />
        {days.map((day, i) => (
          <div key={day} className={`cal-week-day${day === anchor ? " anchor" : ""}`} aria-label={`${dayWithWeekday(day)}${day === today ? "，今天" : ""}`}>
            <span className="muted">{weekdayNames[i]}</span>
            <span className={`cal-day-num${day === today ? " today" : ""}`}>{new Date(day).getDate()}</span>
          </div>
        ))}
      </div>
      <div className="cal-allday">
        <div className="cal-gutter muted">全天</div>
        <div className="cal-allday-body">
          {laneCount > 0 ? (
            <div className="cal-bars" style={{ gridTemplateRows: `repeat(${laneCount}, 20px)` }}>
              <BarRow bars={bars} />
            </div>
          ) : null}
          <div className="cal-allday-todos">
            {days.map((day) => (
              <div key={day} className="cal-day-todos">
                {(todos.get(dayKey(day)) ?? []).map((entry) => (
                  <TodoLine key={`${entry.meetingId}/${entry.item.id}`} entry={entry} />
                ))}
              </div>
            ))}
          </div>
        </div>
      </div>
      <div className="cal-scroll" ref={scroller}>
        <div className="cal-time-grid" style={{ height: 24 * hourPx }}>
          <div className="cal-gutter cal-hours">
            {Array.from({ length: 23 }, (_, i) => i + 1).map((h) =>
              todayInView && Math.abs(nowMinute - h * 60) <= 16 ? null : (
                <span key={h} className="cal-hour-label tabular" style={{ top: h * hourPx }}>
                  {String(h).padStart(2, "0")}:00
                </span>
              ),
            )}
            {todayInView ? (
              <span className="cal-now-label tabular" style={{ top: (nowMinute * hourPx) / 60 }}>
                {formatHhmm(now)}
              </span>
            ) : null}
          </div>
          {days.map((day, i) => (
            <div key={day} className="cal-day-column">
              {segments[i].map((segment) => (
                <Block key={`${segment.event.id}@${day}`} segment={segment} columnWidth={columnWidth} />
              ))}
              {day === today ? <div className="cal-now-line" style={{ top: (nowMinute * hourPx) / 60 }} /> : null}
            </div>
          ))}
          {todayInView ? <div className="cal-now-faint" style={{ top: (nowMinute * hourPx) / 60 }} /> : null}
        </div>
      </div>
    </div>
  );
}

// The page.

function DateButton({ title, anchor, today }: { title: string; anchor: number; today: number }) {
  const [open, setOpen] = useState(false);
  const choose = (day: number) => {
    setAnchor(day, today);
    setOpen(false);
  };
  return (
    <Popover
      open={open}
      onOpenChange={setOpen}
      trigger={
        <button type="button" className="btn btn-ghost cal-date-btn" aria-label={`选择日期，${title}`}>
          {title}
        </button>
      }
    >
      <div role="group" aria-label="选择日期">
        <DayPicker
          mode="single"
          locale={zhCN}
          weekStartsOn={1}
          selected={new Date(anchor)}
          defaultMonth={new Date(anchor)}
          onSelect={(d) => d && choose(d.getTime())}
          modifiers={{ today: new Date(today) }}
        />
      </div>
      <div className="quick-days">
        <button type="button" className="btn btn-outline sm" onClick={() => choose(today)}>
          回到今天
        </button>
      </div>
    </Popover>
  );
}

function NotReady() {
  const { settings } = useCalendarReady();
  const connect = useConnectCalendar(settings);
  if (connect.failed) {
    return <EmptyState icon={<Icon name="calendar" size={28} />} title="无法读取日历权限" actions={<Button variant="primary" onClick={connect.connect}>重试</Button>} />;
  }
  if (connect.needsSettings) {
    return (
      <EmptyState
        icon={<Icon name="calendar" size={28} />}
        title="日历未授权"
        description={CALENDAR_DENIED_HINT}
        actions={<Button variant="primary" onClick={connect.connect}>打开系统设置</Button>}
      />
    );
  }
  return (
    <EmptyState
      icon={<Icon name="calendar" size={28} />}
      title="系统日历未连接"
      description="从日程一键开始录音，自动填入会议标题和参会人"
      actions={
        <Button variant="primary" loading={connect.pending} onClick={connect.connect}>
          连接日历
        </Button>
      }
    />
  );
}

const calendarViews = ["month", "week"] as const;

function ReadyCalendar({ anchor, today }: { anchor: number; today: number }) {
  const view = useCalendarView((s) => s.view);
  const settings = useQuery(queries.settings()).data;
  const now = useNow();
  const recording = useLive(selectRecording);
  const range = rangeOf(viewDays(view, anchor));
  const { events, calendars, todos } = useCalendarQueries(range, settings?.userName);
  const byDay = useMemo(() => todosByDay(todos), [todos]);
  const data = useMemo(
    () => ({
      events: events.data ?? [],
      calendars: calendars.data ?? [],
      todos: byDay,
      recordingMeetingId: recording?.meetingId ?? null,
      now,
      today,
      anchor,
    }),
    [events.data, calendars.data, byDay, recording?.meetingId, now, today, anchor],
  );
  if (events.isError && events.data === undefined) {
    return <EmptyState icon={<Icon name="alert" size={28} />} title="日程加载失败" description={events.error instanceof Error ? events.error.message : ""} />;
  }
  return <CalendarContext.Provider value={data}>{view === "week" ? <WeekView /> : <MonthView />}</CalendarContext.Provider>;
}

export default function CalendarPage() {
  const router = useRouter();
  const today = useToday();
  const now = useNow();
  const { view, anchor: stored } = useCalendarView((s) => s);
  const anchor = stored ?? today;
  const settingsQuery = useQuery(queries.settings());
  const { ready, pending } = useCalendarReady();
  const title = viewTitle(view, anchor, now);
  const step = (direction: 1 | -1) => setAnchor(stepAnchor(view, anchor, direction), today);
  useEffect(() => {
    // The store outlives the page; an anchor left on today follows the date.
    if (stored !== null && stored === today) calendarViewStore.setState({ anchor: null });
  }, [stored, today]);
  const unit = view === "week" ? "周" : "个月";
  return (
    <div className="calendar-page">
      <PageHeader
        title="日历"
        actions={
          <>
            {ready ? (
              <>
                <div role="group" aria-label="日期导航" className="cal-nav">
                  <IconButton label={`上一${view === "week" ? "周" : "个月"}`} onClick={() => step(-1)}>
                    <Icon name="back" />
                  </IconButton>
                  <DateButton title={title} anchor={anchor} today={today} />
                  <IconButton label={`下一${unit}`} onClick={() => step(1)}>
                    <Icon name="forward" />
                  </IconButton>
                </div>
                <div role="radiogroup" aria-label="视图" className="segmented" onKeyDown={(e) => radioGroupKeyDown(e, calendarViews, view, (v) => calendarViewStore.setState({ view: v }))}>
                  {calendarViews.map((v) => (
                    <button
                      key={v}
                      type="button"
                      role="radio"
                      aria-checked={view === v}
                      tabIndex={radioTabIndex(calendarViews, view, v)}
                      className={view === v ? "on" : undefined}
                      onClick={() => calendarViewStore.setState({ view: v })}
                    >
                      {v === "month" ? "月" : "周"}
                    </button>
                  ))}
                </div>
              </>
            ) : null}
            <IconButton label="日历设置" onClick={() => router.navigate("/settings/calendar")}>
              <Icon name="settings" />
            </IconButton>
          </>
        }
      />
      <div className="calendar-body">
        {ready ? <ReadyCalendar anchor={anchor} today={today} /> : settingsQuery.data && !pending ? <NotReady /> : null}
      </div>
    </div>
  );
}

