import { useQueryClient } from "@tanstack/react-query";
import { findMeeting } from "../state/cache";
import { useRouterState } from "../router/router";
import { useGoBack } from "../lib/navigation";
import { PendingPage } from "./placeholder";

export default function MeetingPage() {
  const { match } = useRouterState();
  const client = useQueryClient();
  const goBack = useGoBack();
  const meeting = match ? findMeeting(client, match.params.meetingId) : undefined;
  return <PendingPage title={meeting?.title || "会议"} icon="meetings" onBack={goBack} />;
}
