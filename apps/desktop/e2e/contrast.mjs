// WCAG AA contrast of every text on a page as it is painted: 4.5:1 for
// normal text, 3:1 for large text (24 px, or 18.66 px bold). Placeholders of
// empty fields and texts drawn by ::before/::after count as texts.
//
// The text colour is weakened by the opacity of its element and ancestors and
// laid over the layers painted below it at that point (each layer's
// background weakened by its own opacity); layers painted above it, such as
// a translucent overlay, are laid over both; hairlines of 2 px or less are
// not layers. Text outside the window or under an opaque layer, which shows
// only once scrolled, is measured over its ancestors' backgrounds. Text that
// is hidden, inert, disabled or drawn over an image is left out.

/** The texts on the page below AA, as "ratio text (colour on background)". */
export async function contrastFailures(page) {
  // Hit testing finds every layer only when none lets the pointer through;
  // pointer-events changes nothing that is painted.
  const handle = await page.addStyleTag({ content: "*, *::before, *::after { pointer-events: auto !important; }" });
  try {
    return await page.evaluate(measure);
  } finally {
    await handle.evaluate((style) => style.remove());
  }
}

function measure() {
  // Any CSS colour (color-mix, color(srgb ...), oklch, named) as painted in sRGB.
  const canvas = document.createElement("canvas");
  canvas.width = canvas.height = 1;
  const ctx = canvas.getContext("2d", { willReadFrequently: true });
  const parsed = new Map();
  const parse = (value) => {
    if (!value || value === "transparent") return [0, 0, 0, 0];
    if (!parsed.has(value)) {
      ctx.clearRect(0, 0, 1, 1);
      ctx.fillStyle = "rgba(0, 0, 0, 0)";
      ctx.fillStyle = value;
      ctx.fillRect(0, 0, 1, 1);
      const [r, g, b, a] = ctx.getImageData(0, 0, 1, 1).data;
      parsed.set(value, [r, g, b, a / 255]);
    }
    return parsed.get(value);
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
  const opacityCache = new Map();
  const opacityOf = (element) => {
    if (!element || element === document.documentElement.parentNode) return 1;
    if (!opacityCache.has(element)) {
      opacityCache.set(element, parseFloat(getComputedStyle(element).opacity) * opacityOf(element.parentElement));
    }
    return opacityCache.get(element);
  };
  // An element's own painted background, weakened by its opacity; null when it paints an image.
  const layerOf = (element) => {
    const style = getComputedStyle(element);
    if (style.backgroundImage !== "none" && !style.backgroundImage.startsWith("linear-gradient")) return null;
    const colour = parse(style.backgroundColor);
    return [colour[0], colour[1], colour[2], colour[3] * opacityOf(element)];
  };
  const pageBase = () => {
    const root = parse(getComputedStyle(document.documentElement).backgroundColor);
    return root[3] > 0 ? over(root, [255, 255, 255, 1]) : [255, 255, 255, 1];
  };
  // Layers listed top first, blended from the bottom up.
  const blend = (layers, base) => {
    let result = base;
    for (let i = layers.length - 1; i >= 0; i -= 1) result = over(layers[i], result);
    return result;
  };

  // The colours at a point of `element`'s text: background below, and the layers above it.
  const paintedAt = (element, x, y) => {
    const stack = document.elementsFromPoint(x, y);
    let at = -1;
    for (let e = element; e && at < 0; e = e.parentElement) at = stack.indexOf(e);
    if (at < 0) return null;
    const below = [];
    for (const e of stack.slice(at)) {
      if (e === document.documentElement) continue;
      const layer = layerOf(e);
      if (!layer) return null;
      below.push(layer);
    }
    const above = [];
    for (const e of stack.slice(0, at)) {
      if (element.contains(e)) continue;
      // A hairline drawn across the text (the calendar's line at the present
      // minute) covers a stroke of it, not the text: the point sampled just
      // happens to be under it.
      const box = e.getBoundingClientRect();
      if (box.height <= 2 || box.width <= 2) continue;
      const layer = layerOf(e);
      if (!layer) return null;
      // Covered here (a sticky bar, a panel): it shows once scrolled out from under.
      if (layer[3] >= 0.999) return ancestorsOf(element);
      above.push(layer);
    }
    return { background: blend(below, pageBase()), above };
  };
  // Off-screen text: its own and its ancestors' backgrounds.
  const ancestorsOf = (element) => {
    const layers = [];
    for (let e = element; e && e !== document.documentElement; e = e.parentElement) {
      const layer = layerOf(e);
      if (!layer) return null;
      layers.push(layer);
    }
    return { background: blend(layers, pageBase()), above: [] };
  };

  const failures = [];
  const check = (element, text, style, rect) => {
    if (element.closest("svg, [disabled], [aria-disabled='true'], [inert], .sr-only")) return;
    if (style.visibility !== "visible" || style.display === "none") return;
    const opacity = opacityOf(element);
    if (opacity < 0.1) return;
    const x = rect.left + Math.min(rect.width / 2, 4);
    const y = rect.top + rect.height / 2;
    const inView = x >= 0 && y >= 0 && x < window.innerWidth && y < window.innerHeight;
    const painted = inView ? paintedAt(element, x, y) : ancestorsOf(element);
    if (!painted) return;
    const colour = parse(style.color);
    let fg = over([colour[0], colour[1], colour[2], colour[3] * opacity], painted.background);
    let bg = painted.background;
    for (let i = painted.above.length - 1; i >= 0; i -= 1) {
      fg = over(painted.above[i], fg);
      bg = over(painted.above[i], bg);
    }
    const size = parseFloat(style.fontSize);
    const large = size >= 24 || (size >= 18.66 && parseInt(style.fontWeight, 10) >= 700);
    const got = ratio(fg, bg);
    if (got < (large ? 3 : 4.5)) {
      failures.push(`${got.toFixed(2)} "${text.slice(0, 24)}" (${style.color} on rgb(${bg.slice(0, 3).map(Math.round).join(", ")}))`);
    }
  };

  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.textContent.trim();
    const element = node.parentElement;
    if (!text || !element) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    const rect = Array.from(range.getClientRects()).find((r) => r.width > 0 && r.height > 0);
    if (!rect) continue;
    check(element, text, getComputedStyle(element), rect);
  }
  // Placeholders of empty fields.
  for (const field of document.querySelectorAll("input[placeholder], textarea[placeholder]")) {
    const text = field.getAttribute("placeholder").trim();
    if (!text || field.value !== "") continue;
    const rect = field.getBoundingClientRect();
    if (rect.width === 0 || rect.height === 0) continue;
    const style = getComputedStyle(field, "::placeholder");
    check(field, `[placeholder] ${text}`, style, rect);
  }
  // Texts drawn by generated content (placeholders of editable text).
  for (const element of document.body.querySelectorAll("*")) {
    for (const pseudo of ["::before", "::after"]) {
      const style = getComputedStyle(element, pseudo);
      const content = style.content;
      if (!content || content === "none" || content === "normal") continue;
      let text = "";
      const quoted = /^"(.*)"$/.exec(content);
      const attr = /^attr\(([\w-]+)\)$/.exec(content);
      if (quoted) text = quoted[1];
      else if (attr) text = element.getAttribute(attr[1]) ?? "";
      if (!text.trim()) continue;
      const rect = element.getBoundingClientRect();
      if (rect.width === 0 || rect.height === 0) continue;
      check(element, `[${pseudo}] ${text.trim()}`, style, rect);
    }
  }
  return [...new Set(failures)];
}
