// What a page shows until its own screen exists: the frame's header and an
// empty state, never made-up data.

import type { ReactNode } from "react";
import { EmptyState, PageBody, PageHeader } from "../components/page";
import { Icon } from "../components/icons";

export function PendingPage({ title, icon, lead, onBack, children }: { title: ReactNode; icon: string; lead?: ReactNode; onBack?: () => void; children?: ReactNode }) {
  return (
    <>
      <PageHeader title={title} lead={lead} onBack={onBack} primary />
      <PageBody>
        {children ?? (
          <EmptyState icon={<Icon name={icon} size={28} />} title="此页面尚在建设中" description="后续版本会在这里提供完整功能" />
        )}
      </PageBody>
    </>
  );
}
