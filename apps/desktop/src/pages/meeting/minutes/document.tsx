// Minutes drawn as one document: the summary and keywords, then every block
// in its own way, with chips that open the sentences they rest on. The same
// element draws the live draft, so finished minutes replace it in place.

import { Component, lazy, Suspense, type ErrorInfo, type ReactNode } from "react";
import type { ActionItem, Block, Point } from "../../../api/types";
import { Skeleton } from "../../../components/button";
import { formatClock } from "../../../lib/format";
import { unhandled } from "../../../lib/exhaustive";
import { playFrom } from "../../../features/meetings/turn-view";
import { RefChips, RefText } from "../../../features/meetings/sentence";
import { DueControl, OwnerControl, type Person } from "./action-controls";
import { chartCaption, chartSpoken, documentHead, flowColumns, groupBlocks, groupSpacing, orderBlocks, speakerColor, speakerSoftColors, topicNumbers } from "../../../features/meetings/assembly";
import { FishboneFigure } from "./fishbone";

type Of<T extends Block["type"]> = Extract<Block, { type: T }>;
export type ActionPatch = Partial<Pick<ActionItem, "owner" | "due" | "done">>;

const ChartPlot = lazy(() => import("./chart-plot").then((m) => ({ default: ({ chart }: { chart: Of<"chart"> }) => (chart.kind === "pie" ? <m.DonutPlot chart={chart} /> : <m.CartesianPlot chart={chart} />) })));
const MindMap = lazy(() => import("./mind-map"));

class BlockBoundary extends Component<{ children: ReactNode; blockId: string }, { failed: boolean }> {
  state = { failed: false };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error("纪要块无法显示", error, info.componentStack);
  }
  componentDidUpdate(previous: { blockId: string }) {
    if (previous.blockId !== this.props.blockId && this.state.failed) this.setState({ failed: false });
  }
  render() {
    return this.state.failed ? <p className="block-failed">此部分无法显示</p> : this.props.children;
  }
}

function Points({ points, color, max }: { points: Point[]; color?: string; max?: number }) {
  return (
    <ul className="points" style={color ? ({ "--bullet": color } as React.CSSProperties) : undefined}>
      {points.map((p, i) => (
        <li key={i}>
          <RefText text={p.text} refs={p.refs} max={max} />
        </li>
      ))}
    </ul>
  );
}

interface DocContext {
  writing: boolean;
  people: Person[];
  hasAudio: boolean;
  onActionChange?: (item: ActionItem, patch: ActionPatch) => void;
}

function TopicBlock({ block, number, ctx }: { block: Of<"topic">; number: string; ctx: DocContext }) {
  const range = `${formatClock(block.startMs)} – ${formatClock(block.endMs)}`;
  const groups = block.groups ?? [];
  return (
    <section className="topic">
      <header className="topic-head">
        <span className="topic-number tabular">{number}</span>
        <h2>{block.title}</h2>
        {ctx.hasAudio ? (
          <button type="button" className="topic-range tabular" aria-label={`从 ${formatClock(block.startMs)} 播放这个议题`} onClick={() => playFrom(block.startMs)}>
            {range}
          </button>
        ) : (
          <span className="topic-range tabular">{range}</span>
        )}
      </header>
      {block.summary ? <p className="topic-summary">{block.summary}</p> : null}
      {block.points.length > 0 ? <Points points={block.points} /> : null}
      {groups.length > 0 ? (
        <div className={`topic-groups n${Math.min(groups.length, 3)}`}>
          {groups.map((g, i) => (
            <div key={i} className="topic-group" style={{ background: speakerSoftColors[i % 8] }}>
              <h3 style={{ color: speakerColor(i) }}>{g.title}</h3>
              <Points points={g.points} color={speakerColor(i)} max={1} />
            </div>
          ))}
        </div>
      ) : null}
    </section>
  );
}

const boxLabels = { decisions: "决议", risks: "风险", questions: "待定问题" } as const;

function BoxBlock({ block }: { block: { type: "decisions" | "risks" | "questions"; items: Point[] } }) {
  return (
    <section className={`box box-${block.type}`}>
      <h3>{boxLabels[block.type]}</h3>
      {block.type === "decisions" ? (
        <ol className="points numbered">
          {block.items.map((p, i) => (
            <li key={i}>
              <RefText text={p.text} refs={p.refs} />
            </li>
          ))}
        </ol>
      ) : (
        <Points points={block.items} />
      )}
    </section>
  );
}

function ActionsBlock({ block, ctx }: { block: Of<"actions">; ctx: DocContext }) {
  const done = block.items.filter((i) => i.done).length;
  const editable = !ctx.writing && !!ctx.onActionChange;
  return (
    <section className="actions-block">
      <h3 className="block-heading">
        待办<span className="muted tabular">{done > 0 ? `${done} / ${block.items.length}` : block.items.length}</span>
      </h3>
      {block.items.map((item) => (
        <div key={item.id} className={`action-row${item.done ? " done" : ""}`}>
          <input
            type="checkbox"
            checked={item.done}
            disabled={!editable}
            aria-label={`${item.done ? "标为未完成" : "标为完成"}：${item.text}`}
            onChange={() => ctx.onActionChange?.(item, { done: !item.done })}
          />
          <div className="action-body">
            <span className="action-text">
              <RefText text={item.text} refs={item.refs} />
            </span>
            <span className="action-controls">
              <OwnerControl item={item} people={ctx.people} editable={editable} onChange={(owner) => ctx.onActionChange?.(item, { owner })} />
              <DueControl item={item} editable={editable} onChange={(due) => ctx.onActionChange?.(item, { due })} />
            </span>
          </div>
        </div>
      ))}
    </section>
  );
}

function ChartBlock({ block }: { block: Of<"chart"> }) {
  const caption = chartCaption(block);
  return (
    <figure className="block-figure chart">
      <figcaption className="figure-head">{block.title}</figcaption>
      <span className="sr-only">{chartSpoken(block)}</span>
      <div aria-hidden="true">
        <Suspense fallback={<div style={{ height: 240 }} />}>
          <ChartPlot chart={block} />
        </Suspense>
      </div>
      {caption || block.refs.length > 0 ? (
        <p className="figure-caption">
          {caption}
          <RefChips refs={block.refs} />
        </p>
      ) : null}
    </figure>
  );
}

function BlockView({ block, number, ctx }: { block: Block; number: string; ctx: DocContext }) {
  switch (block.type) {
    case "conclusions":
      return (
        <section className="conclusions">
          <h3 className="block-heading">核心结论</h3>
          <Points points={block.items} />
        </section>
      );
    case "topic":
      return <TopicBlock block={block} number={number} ctx={ctx} />;
    case "decisions":
    case "risks":
    case "questions":
      return <BoxBlock block={block as { type: "decisions" | "risks" | "questions"; items: Point[] }} />;
    case "actions":
      return <ActionsBlock block={block} ctx={ctx} />;
    case "quotes":
      return (
        <section className="quotes">
          {block.items.map((q, i) => (
            <figure key={i} className="quote">
              <blockquote>{q.text}</blockquote>
              <figcaption>
                {q.speaker}
                <RefChips refs={q.refs} />
              </figcaption>
            </figure>
          ))}
        </section>
      );
    case "timeline":
      return (
        <figure className="block-figure timeline">
          <figcaption className="figure-head">{block.title}</figcaption>
          <ol>
            {block.items.map((item, i) => (
              <li key={i} className={i === block.items.length - 1 ? "last" : undefined}>
                <span className="when">{item.when}</span>
                <span className="dot" />
                <div>
                  <div className="timeline-title">
                    <RefText text={item.title} refs={item.refs} />
                  </div>
                  {item.detail ? <div className="muted">{item.detail}</div> : null}
                </div>
              </li>
            ))}
          </ol>
        </figure>
      );
    case "comparison":
      return (
        <figure className="block-figure comparison">
          <figcaption className="figure-head">{block.title}</figcaption>
          <div className="table-scroll">
            <table>
              <thead>
                <tr>
                  <th>
                    <span className="sr-only">对比项</span>
                  </th>
                  {block.columns.map((c, i) => (
                    <th key={i}>{c}</th>
                  ))}
                  <th>
                    <span className="sr-only">原话</span>
                  </th>
                </tr>
              </thead>
              <tbody>
                {block.rows.map((row, r) => (
                  <tr key={r}>
                    <th scope="row">{row.label}</th>
                    {block.columns.map((_, c) => (
                      <td key={c}>{row.cells[c] ?? ""}</td>
                    ))}
                    <td>
                      <RefChips refs={row.refs} max={2} />
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
          {block.conclusion ? (
            <p className="figure-caption">
              <span className="tag">结论</span>
              {block.conclusion}
            </p>
          ) : null}
        </figure>
      );
    case "chart":
      return <ChartBlock block={block} />;
    case "flow":
      return (
        <figure className="block-figure flow">
          <figcaption className="figure-head">{block.title}</figcaption>
          <ol className="flow-steps" style={{ gridTemplateColumns: `repeat(${flowColumns(block.steps.length)}, minmax(0, 1fr))` }}>
            {block.steps.map((step, i) => (
              <li key={i}>
                <div className="flow-badge-row">
                  <span className="flow-badge tabular">{i + 1}</span>
                  {i < block.steps.length - 1 ? <span className="flow-connector" aria-hidden="true" /> : null}
                </div>
                <div className="flow-title">
                  <RefText text={step.title} refs={step.refs} />
                </div>
                {step.detail ? <div className="muted small">{step.detail}</div> : null}
              </li>
            ))}
          </ol>
        </figure>
      );
    case "mindmap":
      return (
        <Suspense fallback={<div style={{ height: 220 }} />}>
          <MindMap title={block.title} root={block.root} />
        </Suspense>
      );
    case "fishbone":
      return <FishboneFigure block={block} />;
    default:
      unhandled(block);
      return null;
  }
}

export interface MinutesDocumentProps {
  tldr: string;
  keywords: string[];
  blocks: Block[];
  writing: boolean;
  people: Person[];
  hasAudio: boolean;
  onActionChange?: (item: ActionItem, patch: ActionPatch) => void;
}

export function MinutesDocument({ tldr, keywords, blocks, writing, people, hasAudio, onActionChange }: MinutesDocumentProps) {
  const ordered = orderBlocks(blocks);
  const head = documentHead(tldr, keywords, ordered);
  const numbers = topicNumbers(ordered);
  const groups = groupBlocks(ordered);
  const ctx: DocContext = { writing, people, hasAudio, onActionChange };
  const shownAnything = ordered.length > 0 || !!head.summary;
  return (
    <article className={`minutes-doc${writing ? " writing" : ""}`} aria-busy={writing || undefined}>
      {head.summary ? <p className="tldr">{head.summary}</p> : null}
      {head.keywords ? <p className="keywords muted">{head.keywords}</p> : null}
      {groups.map((group, i) => (
        <div key={group.key} className={`block-group${group.boxes && group.blocks.length > 1 ? " boxes" : ""}`} style={{ marginTop: groupSpacing(group, i, head) }}>
          {group.blocks.map((block) => (
            <div key={block.id} id={`block-${block.id}`} className="block">
              <BlockBoundary blockId={block.id}>
                <BlockView block={block} number={numbers.get(block.id) ?? ""} ctx={ctx} />
              </BlockBoundary>
            </div>
          ))}
        </div>
      ))}
      {writing ? (
        <div className="writing-status">
          <span className="pulse-dot" />
          {shownAnything ? "正在生成" : "正在读取转写"}
          {shownAnything ? null : <Skeleton lines={4} />}
        </div>
      ) : null}
    </article>
  );
}
