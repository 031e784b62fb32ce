import { PendingPage } from "./placeholder";

export default function TrashPage() {
  return <PendingPage title="回收站" icon="trash" />;
}
