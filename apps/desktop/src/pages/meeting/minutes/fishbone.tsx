// A cause-and-effect diagram: branches alternate above and below the spine,
// each cause on a rib of its bone, opening the sentence it came from. Laid
// out for the width it gets; nothing is drawn until that width is known.

import { useRef } from "react";
import type { Block } from "../../../api/types";
import { useElementWidth } from "../../../lib/hooks";
import { SentenceLink } from "../../../features/meetings/sentence";
import { speakerColor } from "../../../features/meetings/assembly";
import { fishbone, fishboneLayout } from "../../../features/meetings/fishbone";

type Fishbone = Extract<Block, { type: "fishbone" }>;

export function FishboneFigure({ block }: { block: Fishbone }) {
  const box = useRef<HTMLDivElement | null>(null);
  const width = useElementWidth(box);
  const layout = fishboneLayout(width ?? 0, block.branches);
  const { spineY, spineRight, ribLength } = layout;
  return (
    <figure className="block-figure fishbone">
      <figcaption className="figure-head">原因分析</figcaption>
      <div ref={box} className="fishbone-scroll" style={{ height: layout.height }}>
        {width === null ? null : (
          <div style={{ position: "relative", width: layout.width, height: layout.height }}>
            <svg width={layout.width} height={layout.height} aria-hidden="true" style={{ position: "absolute", inset: 0 }}>
              <polyline points={`22,${spineY - 12} 36,${spineY} 22,${spineY + 12}`} fill="none" stroke="var(--second-fg)" strokeWidth={2} />
              <line x1={36} y1={spineY} x2={spineRight} y2={spineY} stroke="var(--second-fg)" strokeWidth={2} />
              {layout.bones.map((bone, t) => (
                <g key={t}>
                  <line x1={bone.jointX} y1={spineY} x2={bone.endX} y2={bone.endY} stroke={speakerColor(t)} strokeWidth={1.5} />
                  {bone.causes.map((c, k) => (
                    <line key={k} x1={c.ribLeft} y1={c.y} x2={c.x} y2={c.y} stroke="var(--border-strong)" strokeWidth={1} />
                  ))}
                </g>
              ))}
            </svg>
            <div className="fishbone-problem" style={{ left: spineRight, top: spineY, width: fishbone.head }}>
              {block.problem}
            </div>
            {block.branches.map((branch, t) => {
              const bone = layout.bones[t];
              return (
                <div key={`b${t}`}>
                  <div
                    className="fishbone-label"
                    style={{ left: bone.endX, top: bone.upper ? bone.endY - fishbone.label : bone.endY, height: fishbone.label }}
                  >
                    <span className="swatch-dot" style={{ background: speakerColor(t) }} />
                    {branch.label}
                  </div>
                  {branch.causes.map((cause, k) => {
                    const c = bone.causes[k];
                    const first = cause.refs[0];
                    return (
                      <div key={k} className="fishbone-cause" style={{ left: c.ribLeft, top: c.y - 37 - 3, width: ribLength - 10, height: 37 }}>
                        {first ? <SentenceLink refItem={first}>{cause.text}</SentenceLink> : <span>{cause.text}</span>}
                      </div>
                    );
                  })}
                </div>
              );
            })}
          </div>
        )}
      </div>
    </figure>
  );
}
