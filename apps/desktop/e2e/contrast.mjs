// WCAG AA contrast of every text on a page: 4.5:1 for normal text, 3:1 for
// large text (24 px, or 18.66 px bold). The text colour is blended over the
// nearest painted background behind it; text that is hidden, disabled or
// drawn over an image is left out.

/** The texts on the page below AA, as "ratio text (colour on background)". */
export async function contrastFailures(page) {
  return page.evaluate(() => {
    const parse = (value) => {
      const m = /rgba?\(([\d.]+),?\s*([\d.]+),?\s*([\d.]+)(?:\s*[,/]\s*([\d.]+%?))?\)/.exec(value);
      if (!m) return null;
      let a = m[4] === undefined ? 1 : parseFloat(m[4]);
      if (m[4] && m[4].endsWith("%")) a /= 100;
      return [parseFloat(m[1]), parseFloat(m[2]), parseFloat(m[3]), a];
    };
    const over = (top, bottom) => {
      const a = top[3];
      return [0, 1, 2].map((i) => top[i] * a + bottom[i] * (1 - a)).concat(1);
    };
    const luminance = (c) => {
      const [r, g, b] = c.slice(0, 3).map((v) => {
        const s = v / 255;
        return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const ratio = (a, b) => {
      const [l1, l2] = [luminance(a), luminance(b)].sort((x, y) => y - x);
      return (l1 + 0.05) / (l2 + 0.05);
    };
    // The painted background behind an element: its own and its ancestors'
    // colours blended from the page's down; null over an image.
    const backgroundOf = (element) => {
      const layers = [];
      for (let e = element; e; e = e.parentElement) {
        const style = getComputedStyle(e);
        if (style.backgroundImage !== "none" && !style.backgroundImage.startsWith("linear-gradient")) return null;
        const colour = parse(style.backgroundColor);
        if (colour && colour[3] > 0) {
          layers.push(colour);
          if (colour[3] >= 1) break;
        }
      }
      let result = [255, 255, 255, 1];
      for (let i = layers.length - 1; i >= 0; i -= 1) result = over(layers[i], result);
      return result;
    };
    const opacityOf = (element) => {
      let opacity = 1;
      for (let e = element; e; e = e.parentElement) opacity *= parseFloat(getComputedStyle(e).opacity);
      return opacity;
    };
    const failures = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.textContent.trim();
      const element = node.parentElement;
      if (!text || !element) continue;
      if (element.closest("[aria-hidden='true'] svg, svg, [disabled], [aria-disabled='true'], [inert], .sr-only")) continue;
      const rects = Array.from(node.parentElement.getClientRects()).filter((r) => r.width > 0 && r.height > 0);
      if (rects.length === 0) continue;
      const style = getComputedStyle(element);
      if (style.visibility !== "visible") continue;
      const opacity = opacityOf(element);
      if (opacity < 0.1) continue;
      const background = backgroundOf(element);
      const colour = parse(style.color);
      if (!background || !colour) continue;
      const fg = over([colour[0], colour[1], colour[2], colour[3] * opacity], background);
      const size = parseFloat(style.fontSize);
      const large = size >= 24 || (size >= 18.66 && parseInt(style.fontWeight, 10) >= 700);
      const got = ratio(fg, background);
      if (got < (large ? 3 : 4.5)) {
        failures.push(`${got.toFixed(2)} "${text.slice(0, 24)}" (${style.color} on rgb(${background.slice(0, 3).map(Math.round).join(", ")}))`);
      }
    }
    return [...new Set(failures)];
  });
}
