// The player at the bottom of a meeting page: skip back and forward 15 s,
// play, the time, the waveform to scrub in with the meeting's marks on it,
// and the speed.

import { useMemo, useRef, useState } from "react";
import { IconButton } from "../../components/button";
import { Icon } from "../../components/icons";
import { Menu, MenuRadioGroup } from "../../components/menu";
import { formatClock } from "../../lib/format";
import { useElementWidth } from "../../lib/hooks";
import { markFrom, playFrom, playbackRates, seek, setRate, skip, togglePlay, usePlayer, waveformBars, type Rate } from "../../features/meetings/turn-view";

function SkipIcon({ forward }: { forward: boolean }) {
  return (
    <svg width={20} height={20} viewBox="0 0 24 24" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth={1.8} strokeLinecap="round">
      <path d={forward ? "M19 12a7 7 0 1 1-2.05-4.95M19 4v4h-4" : "M5 12a7 7 0 1 0 2.05-4.95M5 4v4h4"} />
      <text x="12" y="15.5" textAnchor="middle" fontSize="7.5" fill="currentColor" stroke="none" fontWeight="600">
        15
      </text>
    </svg>
  );
}

function Waveform({ peaks, marks }: { peaks: number[] | undefined; marks: number[] }) {
  const box = useRef<HTMLDivElement | null>(null);
  const width = useElementWidth(box) ?? 0;
  const [hover, setHover] = useState<number | null>(null);
  const duration = usePlayer((s) => s.durationMs);
  const current = usePlayer((s) => s.currentMs);
  const bars = useMemo(() => waveformBars(peaks, width), [peaks, width]);
  const path = useMemo(
    () =>
      bars
        .map((level, r) => {
          const h = Math.max(2, Math.round(level * 28));
          return `M${4 * r + 1} ${14 - h / 2}v${h}`;
        })
        .join(""),
    [bars],
  );
  const played = duration > 0 ? (current / duration) * width : 0;
  const at = (clientX: number) => {
    const rect = box.current!.getBoundingClientRect();
    return Math.min(1, Math.max(0, (clientX - rect.left) / rect.width)) * duration;
  };
  const seconds = Math.floor(current / 1000);
  return (
    <div
      ref={box}
      className="waveform"
      role="slider"
      tabIndex={0}
      aria-label="播放位置"
      aria-valuemin={0}
      aria-valuemax={Math.floor(duration / 1000)}
      aria-valuenow={seconds}
      aria-valuetext={formatClock(current)}
      onPointerDown={(e) => {
        if (e.button !== 0) return;
        e.currentTarget.setPointerCapture(e.pointerId);
        seek(at(e.clientX));
      }}
      onPointerMove={(e) => {
        const rect = box.current!.getBoundingClientRect();
        setHover(e.clientX - rect.left);
        if (e.currentTarget.hasPointerCapture(e.pointerId)) seek(at(e.clientX));
      }}
      onPointerLeave={() => setHover(null)}
      onKeyDown={(e) => {
        if (e.metaKey || e.ctrlKey || e.altKey) return;
        const step = e.shiftKey ? 30_000 : 5_000;
        let handled = true;
        if (e.key === "ArrowRight") skip(step);
        else if (e.key === "ArrowLeft") skip(-step);
        else if (e.key === "Home") seek(0);
        else if (e.key === "End") seek(duration);
        else if (e.key === "]" || e.key === "[") {
          const mark = markFrom(marks, current, e.key === "]" ? "next" : "previous");
          if (mark !== undefined) playFrom(mark);
        } else handled = false;
        if (handled) {
          e.preventDefault();
          e.stopPropagation();
        }
      }}
    >
      <svg width={width} height={28} aria-hidden="true">
        <path d={path} stroke="var(--border-strong)" strokeWidth={2} strokeLinecap="round" />
        <clipPath id="played-clip">
          <rect x={0} y={0} width={played} height={28} />
        </clipPath>
        <path d={path} stroke="var(--brand)" strokeWidth={2} strokeLinecap="round" clipPath="url(#played-clip)" />
      </svg>
      {hover !== null && duration > 0 ? (
        <span className="wave-hover" style={{ left: hover }}>
          <span className="tabular">{formatClock((hover / Math.max(1, width)) * duration)}</span>
        </span>
      ) : null}
      {duration > 0
        ? marks.map((mark) => (
            <button
              key={mark}
              type="button"
              className="wave-mark"
              style={{ left: `${(mark / duration) * 100}%` }}
              aria-label={`从标记处 ${formatClock(mark)} 播放`}
              onPointerDown={(e) => e.stopPropagation()}
              onClick={() => playFrom(mark)}
            />
          ))
        : null}
    </div>
  );
}

export function PlayerBar({ peaks, marks }: { peaks: number[] | undefined; marks: number[] }) {
  const playing = usePlayer((s) => s.playing);
  const error = usePlayer((s) => s.error);
  const rate = usePlayer((s) => s.rate);
  const seconds = usePlayer((s) => Math.floor(s.currentMs / 1000));
  const duration = usePlayer((s) => s.durationMs);
  return (
    <section className="player-bar" aria-label="播放器">
      <IconButton label="后退 15 秒" onClick={() => skip(-15_000)}>
        <SkipIcon forward={false} />
      </IconButton>
      <IconButton label={playing ? "暂停" : "播放"} variant="primary" className="play" disabled={error !== null} onClick={() => togglePlay()}>
        <Icon name={playing ? "pause" : "play"} />
      </IconButton>
      <IconButton label="前进 15 秒" onClick={() => skip(15_000)}>
        <SkipIcon forward />
      </IconButton>
      {error ? (
        <span className="player-error">{error}</span>
      ) : (
        <>
          <span className="tabular time">{formatClock(seconds * 1000)}</span>
          <Waveform peaks={peaks} marks={marks} />
          <span className="tabular time">{formatClock(duration)}</span>
        </>
      )}
      <Menu label={`播放速度，当前 ${rate} 倍`} trigger={<span className="tabular">{rate}×</span>} triggerClassName="btn btn-ghost rate" side="top">
        <MenuRadioGroup<string>
          value={String(rate)}
          onChange={(v) => setRate(Number(v) as Rate)}
          options={playbackRates.map((r) => ({ value: String(r), label: `${r}×` }))}
        />
      </Menu>
    </section>
  );
}
