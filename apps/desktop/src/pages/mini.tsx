import { EmptyState } from "../components/page";
import { formatClock } from "../lib/format";
import { selectRecording, useLive } from "../state/live";

function RecordingSummary() {
  const recording = useLive(selectRecording);
  const elapsed = useLive((s) => s.elapsedMs);
  return recording ? (
    <EmptyState title={recording.title || "正在录音"} description={<span className="tabular">{formatClock(elapsed)}</span>} live />
  ) : (
    <EmptyState title="没有正在进行的录音" />
  );
}

export function MiniRecorderPage() {
  return (
    <div className="fail-screen" data-kelvary-drag-region="deep">
      <RecordingSummary />
    </div>
  );
}

export function PopoverPage() {
  return (
    <div className="fail-screen">
      <RecordingSummary />
    </div>
  );
}
