// The buttons beside a calendar event: record it, or open its meeting link.

import { Button, IconButton } from "./button";
import { Icon } from "./icons";
import { openUrl } from "../lib/shell-wrappers";

export function EventRecordButton({ primary, loading, onClick }: { primary?: boolean; loading?: boolean; onClick: () => void }) {
  return (
    <Button variant={primary ? "primary" : "outline"} loading={loading} icon={<span className="rec-dot" />} onClick={onClick}>
      录音
    </Button>
  );
}

export function EventLinkButton({ url }: { url: string }) {
  return (
    <IconButton label="打开会议链接" variant="outline" onClick={() => void openUrl(url).catch(() => undefined)}>
      <Icon name="globe" />
    </IconButton>
  );
}
