import { PendingPage } from "./placeholder";

export default function CalendarPage() {
  return <PendingPage title="日历" icon="calendar" />;
}
