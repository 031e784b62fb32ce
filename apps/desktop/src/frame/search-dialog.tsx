// The search dialog's chunk. Until search exists it says so plainly.

import { Dialog } from "../components/dialog";
import { EmptyState } from "../components/page";
import { Icon } from "../components/icons";

export default function SearchDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  return (
    <Dialog open={open} onOpenChange={(next) => !next && onClose()} title="搜索">
      <EmptyState icon={<Icon name="search" size={28} />} title="搜索尚在建设中" description="后续版本会在这里搜索会议、原文和设置" />
    </Dialog>
  );
}
