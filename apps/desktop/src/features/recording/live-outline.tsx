// Following the newest content, the live captions and the live outline, and
// the three commands of the mini window.

import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { useQuery } from "@tanstack/react-query";
import type { LiveOutline as Outline } from "../../api/types";
import { formatClock, formatTime } from "../../lib/format";
import { invoke, inShell } from "../../shell/bridge";
import { useLive } from "../../state/live";
import { queries } from "../../state/queries";
import { CaptionList } from "./caption-list";

/** The live outline is shown when switched on and the quick scene has a model. */
export function useLiveOutlineEnabled(): boolean {
  const settings = useQuery(queries.settings()).data;
  return Boolean(settings?.minutes.liveOutline && settings.llm.scenes.quick);
}

// ---- following the newest content --------------------------------------------

export interface ScrollPosition {
  top: number;
  height: number;
  viewport: number;
}

/** Whether a view keeps following after a scroll from `previous` to `next`. */
export function followAfterScroll(following: boolean, previous: ScrollPosition | null, next: ScrollPosition): boolean {
  if (next.height - next.top - next.viewport <= 32) return true;
  if (previous && next.top < previous.top) return false;
  return following;
}

/** How to catch up with the bottom: smoothly when it is less than a third of the viewport away. */
export function catchUpBehavior(position: ScrollPosition): ScrollBehavior {
  const remaining = position.height - position.top - position.viewport;
  return remaining < position.viewport / 3 ? "smooth" : "instant";
}

export function useFollowNewest() {
  const ref = useRef<HTMLDivElement | null>(null);
  const [following, setFollowing] = useState(true);
  const followingRef = useRef(true);
  const last = useRef<ScrollPosition | null>(null);
  const position = (el: HTMLElement): ScrollPosition => ({ top: el.scrollTop, height: el.scrollHeight, viewport: el.clientHeight });
  const update = (value: boolean) => {
    followingRef.current = value;
    setFollowing(value);
  };
  const onScroll = useCallback(() => {
    const el = ref.current;
    if (!el) return;
    const next = position(el);
    update(followAfterScroll(followingRef.current, last.current, next));
    last.current = next;
  }, []);
  useEffect(() => {
    const el = ref.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const catchUp = () => {
      if (!followingRef.current) return;
      el.scrollTo({ top: el.scrollHeight, behavior: catchUpBehavior(position(el)) });
    };
    const observer = new ResizeObserver(catchUp);
    observer.observe(el);
    if (el.firstElementChild) observer.observe(el.firstElementChild);
    const mutations = new MutationObserver(catchUp);
    mutations.observe(el, { childList: true, subtree: true, characterData: true });
    return () => {
      observer.disconnect();
      mutations.disconnect();
    };
  }, []);
  const jump = useCallback(() => {
    update(true);
    ref.current?.scrollTo({ top: ref.current.scrollHeight, behavior: "smooth" });
  }, []);
  return { ref, following, onScroll, jump };
}

function Following({ children, label, className }: { children: ReactNode; label?: string; className?: string }) {
  const { ref, following, onScroll, jump } = useFollowNewest();
  return (
    <div className={`follow ${className ?? ""}`}>
      <div className="follow-scroll" ref={ref} onScroll={onScroll} aria-label={label}>
        <div>{children}</div>
      </div>
      {following ? null : (
        <button type="button" className="jump-newest" onClick={jump}>
          跳到最新
        </button>
      )}
    </div>
  );
}

// ---- captions -------------------------------------------------------------------

export function LiveCaptions({ meetingId, marks, empty, compact }: { meetingId: string; marks: readonly number[]; empty: string; compact?: boolean }) {
  const lines = useLive((s) => (s.liveMeetingId === meetingId ? s.lines : null));
  return (
    <Following className={`live-captions${compact ? " compact" : ""}`}>
      {lines && lines.length > 0 ? <CaptionList lines={lines} marks={marks} live /> : <p className="captions-empty muted">{empty}</p>}
    </Following>
  );
}

// ---- outline --------------------------------------------------------------------

/** The topics and to-dos; the summary stands above them, outside the scrolling. */
export function OutlineBody({ outline }: { outline: Outline }) {
  return (
    <>
      {outline.topics.map((topic, i) => (
        <section key={`${i}-${topic.title}`} className="outline-topic">
          <h4>
            <span>{topic.title}</span>
            <span className="muted tabular">{formatClock(topic.startMs)}</span>
          </h4>
          <ul>
            {topic.points.map((p, j) => (
              <li key={j} className="selectable">
                {p}
              </li>
            ))}
          </ul>
        </section>
      ))}
      {outline.actions.length > 0 ? (
        <section className="outline-topic">
          <h4>待办</h4>
          <ul>
            {outline.actions.map((a, j) => (
              <li key={j} className="selectable">
                {a}
              </li>
            ))}
          </ul>
        </section>
      ) : null}
    </>
  );
}

export function LiveOutline({ bare }: { bare?: boolean }) {
  const outline = useLive((s) => s.outline);
  return (
    <section className="live-outline" aria-label="要点">
      {bare ? null : (
        <header className="live-outline-head">
          <h3>要点</h3>
          {outline.updatedAt !== null ? <span className="muted small tabular">{formatTime(outline.updatedAt)} 更新</span> : null}
        </header>
      )}
      {outline.updatedAt === null ? (
        <p className="muted small outline-waiting">录音数分钟后自动整理要点</p>
      ) : (
        <>
          {/* Following the newest topic must not scroll the summary out of sight. */}
          {outline.summary ? <p className="outline-summary selectable">{outline.summary}</p> : null}
          <Following className="outline-scroll">
            <OutlineBody outline={outline} />
          </Following>
        </>
      )}
    </section>
  );
}

// ---- the mini window's commands ----------------------------------------------

/** "切换到小窗": the shell's mini window, or the mini page in this window outside it. */
export function openMiniWindow(navigate: (to: string) => void): void {
  if (inShell()) invoke("open_mini_window").catch(() => undefined);
  else navigate("/mini");
}

/** "返回主窗口": back to the main window, or to the recording (or home) outside the shell. */
export function closeMiniWindow(navigate: (to: string) => void, recording: boolean): void {
  if (inShell()) invoke("close_mini_window").catch(() => undefined);
  else navigate(recording ? "/recording" : "/");
}

export function miniWindowReady(): void {
  if (inShell()) invoke("mini_window_ready").catch(() => undefined);
}
