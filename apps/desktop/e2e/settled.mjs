// Waiting for a page to look as it will stay: screenshots, contrast and
// clipping are measured on the final look, not halfway through a fade or a
// slide, however slow the machine.

/**
 * Resolves once the page's fonts have loaded and no finite animation or
 * transition (CSS or Web Animations) has run for two frames in a row.
 * Endless ones (a spinner, a pulsing dot, a caret) never end and are left out.
 */
export async function settled(page, { timeout = 10_000 } = {}) {
  await page.evaluate(async (limit) => {
    await document.fonts.ready;
    const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
    const running = () =>
      document.getAnimations().filter((a) => (a.playState === "running" || a.pending) && a.effect?.getComputedTiming().iterations !== Infinity);
    const deadline = performance.now() + limit;
    // Two quiet frames: an animation that ends lets React re-render (a leaving
    // step removed, a transition started by the new state) in the next one.
    for (let quiet = 0; quiet < 2; ) {
      await frame();
      const busy = running();
      quiet = busy.length === 0 && document.fonts.status === "loaded" ? quiet + 1 : 0;
      if (quiet === 0 && performance.now() > deadline) {
        const names = busy.map((a) => `${a.animationName ?? a.transitionProperty ?? a.constructor.name} on ${a.effect?.target?.getAttribute?.("class") ?? "?"}`);
        throw new Error(`the page did not settle within ${limit} ms: ${names.join(", ") || "fonts loading"}`);
      }
    }
  }, timeout);
}
