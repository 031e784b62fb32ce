// An answer's text: Markdown blocks with citation chips whose quote cards
// open on hover or focus, and links that open in the browser.

import { isValidElement } from "react";
import type { ReactNode } from "react";
import { useQuery } from "@tanstack/react-query";
import type { Citation } from "../../api/types";
import { toast } from "../../state/toasts";
import { queries } from "../../state/queries";
import { citationCard, citationPieces, inlinePieces, markdownBlocks, quoteFooter, quoteTime } from "./logic";
import { CardPortal, LevelSign, useHoverCard, useSentences } from "../meetings/sentence";
import { usePlayer } from "../meetings/turn-view";
import { splitLastWord } from "../meetings/assembly";
import { openUrl } from "../../lib/shell-wrappers";

export interface CiteTarget {
  meetingId: string;
  startMs: number;
}

/**
 * A chip with its quote card (180 ms after the pointer or focus comes, 80 ms
 * after it goes). On its meeting's page the card adds the lines around the
 * quote, and the chip shows a level sign while that sentence plays.
 */
function CitationChip({ n, c, single, onCite }: { n: number; c: Citation; single: boolean; onCite: (t: CiteTarget) => void }) {
  const sentences = useSentences();
  const meetings = useQuery(queries.meetings()).data;
  const card = useHoverCard();
  const playing = usePlayer((s) => s.playing && s.meetingId === c.meetingId && s.activeSegmentId === c.segmentId);
  const here = sentences?.meetingId === c.meetingId;
  const time = quoteTime(c.startMs);
  return (
    <>
      <button
        type="button"
        className={`cite-chip${playing ? " playing" : ""}`}
        aria-label={`出处 ${n}：${c.speaker}，「${c.meetingTitle}」${time}`}
        onPointerEnter={(e) => card.enter(e.currentTarget)}
        onPointerLeave={card.leave}
        onFocus={(e) => card.enter(e.currentTarget)}
        onBlur={card.leave}
        onClick={() => {
          card.close();
          onCite({ meetingId: c.meetingId, startMs: c.startMs });
        }}
      >
        {playing ? <LevelSign /> : null}
        {single ? time : n}
      </button>
      {card.rect ? (
        <CardPortal
          rect={card.rect}
          info={citationCard(c, here ? sentences.lookup({ segmentId: c.segmentId, startMs: c.startMs }) : undefined)}
          footer={quoteFooter(c, { here, single }, meetings)}
        />
      ) : null}
    </>
  );
}

function CitationGroup({ numbers, tight, citations, single, onCite }: { numbers: number[]; tight: boolean; citations: Citation[]; single: boolean; onCite: (t: CiteTarget) => void }) {
  const known = numbers.filter((n) => n >= 1 && n <= citations.length);
  if (known.length === 0) return null;
  return (
    <span className={`cite-group${tight ? " tight" : ""}`} data-numbers={known.join(",")}>
      {known.map((n) => (
        <CitationChip key={n} n={n} c={citations[n - 1]} single={single} onCite={onCite} />
      ))}
    </span>
  );
}

/** A link in an answer opens in the system browser; the web view itself never navigates. */
function AnswerLink({ href, children }: { href: string; children: ReactNode }) {
  const follow = (e: React.MouseEvent) => {
    e.preventDefault();
    void openUrl(href).catch(() => toast.error("无法打开链接"));
  };
  return (
    <a href={href} className="answer-link" title={href} onClick={follow} onAuxClick={follow}>
      {children}
    </a>
  );
}

/** Inline Markdown: emphasis, code, struck text, links; images show their alternative text only. */
function inline(text: string, key: string, inLink = false): ReactNode[] {
  return inlinePieces(text).map((p, i) => {
    const k = `${key}-${i}`;
    switch (p.kind) {
      case "text":
        return p.text;
      case "strong":
        return <strong key={k}>{p.text}</strong>;
      case "em":
        return <em key={k}>{p.text}</em>;
      case "del":
        return <del key={k}>{p.text}</del>;
      case "code":
        return <code key={k}>{p.text}</code>;
      case "link":
        // A link's own text is never a link again (a bare address would be found in itself forever).
        return inLink ? (
          p.text
        ) : (
          <AnswerLink key={k} href={p.href}>
            {inline(p.text, k, true)}
          </AnswerLink>
        );
      case "image":
        return (
          <span key={k} className="answer-image muted">
            {p.alt}
          </span>
        );
    }
  });
}

/** A short emphasised or code word (not a link) may move to the group's line with it. */
function carriable(node: ReactNode): boolean {
  if (!isValidElement<{ children?: unknown }>(node) || node.type === AnswerLink) return false;
  const text = node.props.children;
  return typeof text === "string" && Array.from(text).length <= 6;
}

function lineContent(line: string, key: string, citations: Citation[], single: boolean, onCite: (t: CiteTarget) => void): ReactNode[] {
  const out: ReactNode[] = [];
  citationPieces(line.replace(/<br\s*\/?>/gi, "\n")).forEach((p, i) => {
    if (p.kind === "text") {
      out.push(...inline(p.text, `${key}-${i}`));
      return;
    }
    // The word before a group stays on the group's line, so a chip never starts a line alone.
    let word: ReactNode = null;
    const before = out[out.length - 1];
    if (typeof before === "string") {
      const [head, last] = splitLastWord(before);
      out[out.length - 1] = head;
      word = last;
    } else if (carriable(before)) word = out.pop();
    out.push(
      <span key={`${key}-c${i}`} className="nowrap">
        {word}
        <CitationGroup numbers={p.numbers} tight={p.tight} citations={citations} single={single} onCite={onCite} />
      </span>,
    );
  });
  return out;
}

/** Answer Markdown with citation groups inline. */
export function AnswerBody({ text, citations, single, onCite, caret }: { text: string; citations: Citation[]; single: boolean; onCite: (t: CiteTarget) => void; caret?: boolean }) {
  const content = (line: string, key: string) => lineContent(line, key, citations, single, onCite);
  const lines = (list: string[], key: string) => list.flatMap((l, i) => (i === 0 ? content(l, `${key}-${i}`) : [<br key={`${key}-br${i}`} />, ...content(l, `${key}-${i}`)]));
  const blocks = markdownBlocks(text).map((b, n) => {
    const k = `b${n}`;
    switch (b.kind) {
      case "para":
        return <p key={k}>{lines(b.lines, k)}</p>;
      case "list": {
        const items = b.items.map((item, i) => <li key={i}>{content(item, `${k}-${i}`)}</li>);
        return b.ordered ? <ol key={k}>{items}</ol> : <ul key={k}>{items}</ul>;
      }
      case "heading":
        return <h4 key={k}>{content(b.text, k)}</h4>;
      case "quote":
        return <blockquote key={k}>{lines(b.lines, k)}</blockquote>;
      case "code":
        return (
          <pre key={k}>
            <code>{b.text}</code>
          </pre>
        );
      case "table":
        return (
          <div key={k} className="answer-table">
            <table>
              <thead>
                <tr>
                  {b.head.map((cell, i) => (
                    <th key={i}>{content(cell, `${k}-h${i}`)}</th>
                  ))}
                </tr>
              </thead>
              <tbody>
                {b.rows.map((row, r) => (
                  <tr key={r}>
                    {row.map((cell, i) => (
                      <td key={i}>{content(cell, `${k}-${r}-${i}`)}</td>
                    ))}
                  </tr>
                ))}
              </tbody>
            </table>
          </div>
        );
      case "rule":
        return <hr key={k} />;
    }
  });
  return (
    <div className="answer-body">
      {blocks}
      {caret ? <span className="answer-caret" aria-hidden /> : null}
    </div>
  );
}
