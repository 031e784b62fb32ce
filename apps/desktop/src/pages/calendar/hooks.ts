// Calendar readiness, the view store and the data the calendar views share.

import { createContext, useContext } from "react";
import { keepPreviousData, useQuery } from "@tanstack/react-query";
import { createStore } from "zustand/vanilla";
import { useStore } from "zustand";
import type { CalendarEvent, CalendarInfo, MeetingAction, Settings } from "../../api/types";
import { usePermissionSwitch } from "../../permissions/permissions";
import { queries } from "../../state/queries";
import { useUpdateSettings } from "../../features/settings/mutations";
import { startOfDay } from "../../lib/format";
import { addDays, dayKey, type CalendarView } from "./layout";

export interface CalendarViewState {
  view: CalendarView;
  anchor: number | null;
}

export const calendarViewStore = createStore<CalendarViewState>(() => ({ view: "month", anchor: null }));
export const useCalendarView = <T>(selector: (s: CalendarViewState) => T) => useStore(calendarViewStore, selector);

/** An anchor on today is kept as null so that the page follows the date past midnight. */
export function setAnchor(day: number, today: number): void {
  const start = startOfDay(day).getTime();
  calendarViewStore.setState({ anchor: start === today ? null : start });
}

export function useCalendarReady() {
  const settings = useQuery(queries.settings());
  const enabled = !!settings.data?.calendar.enabled;
  const permissions = useQuery({ ...queries.permissions(), enabled });
  return {
    settings: settings.data?.calendar,
    pending: enabled && permissions.isPending && !permissions.isError,
    ready: enabled && permissions.data?.calendar === "granted",
  };
}

export function useConnectCalendar(calendarSettings: Settings["calendar"] | undefined) {
  const update = useUpdateSettings();
  const value = !!calendarSettings?.enabled;
  const toggle = usePermissionSwitch("calendar", value, (next) => {
    if (calendarSettings) update.mutate({ calendar: { ...calendarSettings, enabled: next } });
  });
  return { ...toggle, pending: toggle.pending || update.isPending, connect: () => toggle.onCheckedChange(true) };
}

export interface CalendarData {
  events: CalendarEvent[];
  calendars: CalendarInfo[];
  todos: Map<string, MeetingAction[]>;
  recordingMeetingId: string | null;
  now: number;
  today: number;
  anchor: number;
}

export const CalendarContext = createContext<CalendarData | null>(null);
export function useCalendarData(): CalendarData {
  const data = useContext(CalendarContext);
  if (!data) throw new Error("outside the calendar");
  return data;
}

export function useCalendarQueries(range: { from: number; to: number }, userName: string | undefined) {
  const events = useQuery({ ...queries.calendarEvents(range.from, range.to), placeholderData: keepPreviousData });
  const calendars = useQuery(queries.calendars());
  const wantTodos = !!userName && userName.trim() !== "";
  const todos = useQuery({ ...queries.actionsDue(dayKey(range.from), dayKey(addDays(range.to, -1))), enabled: wantTodos });
  return { events, calendars, todos: wantTodos ? todos.data ?? [] : [] };
}

export function todosByDay(list: MeetingAction[]): Map<string, MeetingAction[]> {
  const map = new Map<string, MeetingAction[]>();
  for (const entry of list) {
    if (!entry.item.due) continue;
    const day = map.get(entry.item.due) ?? [];
    day.push(entry);
    map.set(entry.item.due, day);
  }
  return map;
}
