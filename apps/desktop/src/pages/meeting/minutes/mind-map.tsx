// A mind-map block, drawn by the mind-map renderer (loaded on demand): fits
// itself, pans by scrolling, colours each branch with a speaker colour and
// redraws only when its tree changes or the theme switches.

import { useEffect, useMemo, useRef, useState, type RefObject } from "react";
import { Markmap } from "markmap-view";
import type { INode } from "markmap-common";
import type { MindNode } from "../../../api/types";
import { IconButton } from "../../../components/button";
import { Icon } from "../../../components/icons";
import { useTheme } from "../../../state/stores";
import { mindMapHeight, mindTree, speakerColor } from "../../../features/meetings/assembly";

const reduced = () => typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;

function colorOf(node: INode): string {
  const branch = (node.payload as { branch?: number | null } | undefined)?.branch;
  if (branch === null || branch === undefined) return "var(--fg)";
  // The renderer draws lines with this; read the token's value so SVG strokes work.
  const value = getComputedStyle(document.documentElement).getPropertyValue(`--spot${(branch % 8) + 1}-ink`).trim();
  return value || speakerColor(branch);
}

/** Whether the element has room on screen; a hidden tab gives it none. */
function useShown(element: RefObject<Element | null>): boolean {
  const [shown, setShown] = useState(false);
  useEffect(() => {
    const target = element.current;
    if (!target || typeof ResizeObserver !== "function") return;
    const observer = new ResizeObserver(([entry]) => {
      const { width, height } = entry.contentRect;
      setShown(width > 0 && height > 0);
    });
    observer.observe(target);
    return () => observer.disconnect();
  }, [element]);
  return shown;
}

export default function MindMap({ title, root }: { title: string; root: MindNode }) {
  const svg = useRef<SVGSVGElement | null>(null);
  const map = useRef<Markmap | null>(null);
  const theme = useTheme((s) => s.resolved);
  const tree = useMemo(() => mindTree(root), [JSON.stringify(root)]); // eslint-disable-line react-hooks/exhaustive-deps
  const height = mindMapHeight(root);
  // Laid out only while shown: without a size the renderer's fit yields NaN
  // transforms (a hidden tab).
  const shown = useShown(svg);

  useEffect(() => {
    if (!svg.current) return;
    const mm = Markmap.create(svg.current, {
      autoFit: false,
      pan: true,
      scrollForPan: true,
      zoom: false,
      duration: reduced() ? 0 : 260,
      maxInitialScale: 1,
      fitRatio: 0.92,
      paddingX: 10,
      spacingHorizontal: 72,
      spacingVertical: 8,
      maxWidth: 240,
      color: colorOf,
      embedGlobalCSS: true,
    });
    // The renderer's default extent reads the svg's relative width, which
    // throws once the svg has left the page mid-transition (a quick switch of
    // meeting or tab). Its box in pixels instead, never empty: the zoom
    // transition divides by it.
    mm.zoom.extent(function (this: SVGElement) {
      return [
        [0, 0],
        [Math.max(1, this.clientWidth), Math.max(1, this.clientHeight)],
      ];
    });
    map.current = mm;
    return () => {
      mm.destroy();
      map.current = null;
    };
  }, []);

  useEffect(() => {
    if (!shown) return;
    const mm = map.current;
    void mm?.setData(tree as unknown as Parameters<Markmap["setData"]>[0]).then(() => {
      if (map.current === mm && svg.current && svg.current.clientWidth > 0) void mm?.fit();
    });
  }, [tree, theme, shown]);

  return (
    <figure className="block-figure mind-map">
      <figcaption className="figure-head">
        <span>{title}</span>
        <span className="figure-tools">
          <IconButton label="缩小" size="small" onClick={() => void map.current?.rescale(0.8)}>
            <Icon name="zoom-out" size={14} />
          </IconButton>
          <IconButton label="放大" size="small" onClick={() => void map.current?.rescale(1.25)}>
            <Icon name="zoom-in" size={14} />
          </IconButton>
          <IconButton label="适合大小" size="small" onClick={() => void map.current?.fit()}>
            <Icon name="fit" size={14} />
          </IconButton>
        </span>
      </figcaption>
      <svg ref={svg} role="img" aria-label={title} className="mind-map-svg" style={{ height, width: "100%" }} />
    </figure>
  );
}
