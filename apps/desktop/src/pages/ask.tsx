import { PendingPage } from "./placeholder";

export function AskPage() {
  return <PendingPage title="对话" icon="chat" />;
}

export function ThreadPage() {
  return <PendingPage title="对话" icon="chat" />;
}
