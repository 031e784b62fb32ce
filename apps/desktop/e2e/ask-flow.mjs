// End-to-end checks of asking: a scripted model answers questions about the
// filled data folder, citing the numbered line about the risk; the answer
// streams into the ask page and into the meeting's panel, and its citation
// opens the sentence with the recording at its time.
import http from "node:http";
import path from "node:path";
import { contrastFailures } from "./contrast.mjs";
import { eventually } from "./fixtures.mjs";
import { pageMeetings } from "./pages.mjs";
import { settled } from "./settled.mjs";

const chunk = (content) => ({ model: "scripted", choices: [{ index: 0, delta: { content }, finish_reason: null }] });
const finish = { model: "scripted", choices: [{ index: 0, delta: {}, finish_reason: "stop" }] };

/** The number of the first numbered line holding `text`. */
function lineNumber(prompt, text) {
  for (const m of prompt.matchAll(/^\[(\d+)\] [^\n]*$/gm)) if (m[0].includes(text)) return Number(m[1]);
  return null;
}

/** Answers questions, query expansion and next-question prediction; pieces arrive `pause` ms apart. */
export async function startAskModel({ host = "127.0.0.2", pause = 120 } = {}) {
  const requests = [];
  const server = http.createServer(async (req, res) => {
    let body = "";
    for await (const part of req) body += part;
    const request = JSON.parse(body || "{}");
    requests.push(request);
    const prompt = (request.messages ?? []).map((m) => (typeof m.content === "string" ? m.content : "")).join("\n");
    let answer;
    if (prompt.includes("任务：为会议记录检索补充检索词")) answer = '{"keywords": ["人手"], "from": null, "to": null}';
    else if (prompt.includes("任务：预测用户")) answer = "谁来补充人手？";
    else {
      const n = lineNumber(prompt, "风险是人手不够");
      answer = n ? `主要风险是**人手不够**[${n}]，需要尽快补充。` : "没有找到相关内容。";
    }
    res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
    for (const piece of answer.match(/.{1,4}/gsu)) {
      res.write(`data: ${JSON.stringify(chunk(piece))}\n\n`);
      await new Promise((r) => setTimeout(r, pause));
    }
    res.write(`data: ${JSON.stringify(finish)}\n\n`);
    res.end("data: [DONE]\n\n");
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, host, resolve);
  });
  const { port } = server.address();
  return { url: `http://${host}:${port}/v1`, requests, close: () => new Promise((resolve) => server.close(resolve)) };
}

async function useAskModel(backend, model) {
  const added = await backend.api("POST", "/settings/llm/services", { provider: "custom", protocol: "openai", baseUrl: model.url, apiKey: "sk-e2e-ask-model" });
  const service = added.llm.services.find((s) => s.baseUrl === model.url);
  await backend.api("PATCH", `/settings/llm/services/${service.id}`, { models: [{ id: "scripted", name: "脚本模型", efforts: [], defaultEffort: null }] });
  await backend.api("PATCH", "/settings", { llmScenes: { ask: { serviceId: service.id, model: "scripted", effort: null } } });
  return service.id;
}

/** The picture above "想聊哪个会议？" once it has loaded: its source and natural width. */
async function logoOf(page) {
  const logo = page.getByRole("img", { name: "Kelvary" });
  await logo.waitFor();
  let shown = null;
  await eventually(async () => {
    shown = await logo.evaluate((img) => (img.complete && img.naturalWidth > 0 ? { src: img.currentSrc, width: img.naturalWidth } : null));
    return shown !== null;
  });
  return shown;
}

/** Records the layout moves of the page: each element with a layout id that is animated, and from where. */
const recordMoves = (page) =>
  page.evaluate(() => {
    window.__layoutMoves = [];
    const animate = Element.prototype.animate;
    Element.prototype.animate = function (keyframes, options) {
      if (this.dataset?.layoutId) window.__layoutMoves.push({ id: this.dataset.layoutId, from: keyframes[0].transform, options });
      return animate.call(this, keyframes, options);
    };
  });

export function askFlowTests({ test, assert, openPage, out }) {
  const shot = (page, name) => page.screenshot({ path: path.join(out, `${name}.png`) });

  test("a question on the ask page streams a cited answer whose citation plays the sentence", async ({ backend }) => {
    const model = await startAskModel();
    try {
      await useAskModel(backend, model);
      const { page, context } = await openPage({ hash: "#/ask" });
      await page.getByRole("heading", { name: "想聊哪个会议？" }).waitFor();
      // The composer offers the ask scene's model; it has no efforts, so no effort picker.
      await page.getByRole("button", { name: "对话使用的模型：脚本模型" }).waitFor();
      assert((await page.getByRole("button", { name: /^推理：/ }).count()) === 0, "an effort picker for a model without efforts");
      // The animated wave, not the still icon, for a user who does not mind motion.
      const logo = await logoOf(page);
      assert(logo && /kelvary-wave[^/]*\.webp$/.test(logo.src) && logo.width === 128, `the logo is ${JSON.stringify(logo)}`);
      await shot(page, "ask-new");
      const composer = page.getByRole("textbox", { name: "开始对话" });
      await composer.fill("会上提到的风险是什么？");
      await recordMoves(page);
      await composer.press("Enter");
      await page.waitForURL(/#\/ask\/[0-9a-f-]{36}$/);
      // The composer slid from the middle of the page down into the conversation's place,
      // keeping the focus: a follow-up can be typed at once.
      await page.getByRole("textbox", { name: "继续对话" }).waitFor();
      const focusedLabel = () => page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.tagName);
      assert((await focusedLabel()) === "继续对话", `after asking the focus is on ${await focusedLabel()}`);
      const moves = await page.evaluate(() => window.__layoutMoves);
      assert(moves.length === 1 && moves[0].id === "ask-composer", `layout moves ${JSON.stringify(moves)}`);
      assert(/^translate\(-?[\d.]+px, -[\d.]+px\)$/.test(moves[0].from), `the composer came from ${moves[0].from}`);
      assert(moves[0].options.duration === 260 && moves[0].options.easing === "cubic-bezier(0.22, 1, 0.36, 1)", `moved with ${JSON.stringify(moves[0].options)}`);
      // Streaming: the status line, then text arriving piece by piece.
      await page.getByText(/正在(检索相关会议|思考|回答)/).first().waitFor();
      await page.getByText("主要风险").waitFor({ timeout: 20_000 });
      const chip = page.getByRole("button", { name: /^出处 1：.*「产品周会」00:18$/ });
      await chip.waitFor({ timeout: 20_000 });
      await page.getByText("需要尽快补充").waitFor();
      await page.getByText(/^用时 /).waitFor();
      await page.getByRole("textbox", { name: "继续对话" }).waitFor();
      assert((await focusedLabel()) === "继续对话", `after the answer the focus is on ${await focusedLabel()}`);
      assert(
        await eventually(async () => (await page.getByRole("textbox", { name: "继续对话" }).getAttribute("placeholder")) === "谁来补充人手？"),
        "the predicted question is not the composer's placeholder",
      );
      assert(model.requests.some((r) => Array.isArray(r.tools) && r.tools.length === 3), "the question was not asked with the meeting tools");
      await shot(page, "ask-thread");
      await chip.hover();
      const card = page.locator(".quote-card");
      await card.getByText(/风险是人手不够/).waitFor();
      // Away from the meeting page the card quotes the sentence alone and names the meeting.
      assert((await card.locator("p.dim").count()) === 0, "neighbouring lines outside the meeting page");
      await card.getByText(/^产品周会 · \d+月\d+日 · 点按打开并播放$/).waitFor();
      await shot(page, "ask-quote-card");
      await chip.click();
      await page.waitForURL(new RegExp(`#/meetings/${pageMeetings.rich}`));
      await page.waitForFunction(() => window.__kelvaryAudio && window.__kelvaryAudio.currentTime >= 18 && window.__kelvaryAudio.currentTime < 19.5, null, { timeout: 10_000 });
      await page.locator("section.source-panel").getByText(/风险是人手不够/).first().waitFor();
      await page.getByRole("button", { name: "暂停" }).click();
      await context.close();

      // Enter and Escape that end an input method's composition are left to it.
      {
        const view = await openPage({ hash: "#/ask" });
        const search = view.page.getByRole("textbox", { name: "搜索对话" });
        await view.page.getByRole("navigation", { name: "历史对话" }).getByRole("link").first().waitFor();
        await search.fill("风险");
        for (const key of ["Enter", "Escape"]) {
          await search.evaluate((el, k) => el.dispatchEvent(new KeyboardEvent("keydown", { key: k, isComposing: true, bubbles: true, cancelable: true })), key);
        }
        // The handler acts at once: a composing key that was taken shows right away.
        assert((await search.inputValue()) === "风险" && new URL(view.page.url()).hash === "#/ask", `composition keys acted: ${await search.inputValue()} ${view.page.url()}`);
        await search.press("Escape");
        await view.page.waitForFunction(() => document.querySelector('[aria-label="搜索对话"]').value === "");
        await view.context.close();
      }

      // The same conversation with its quote card open, and the new-conversation page,
      // in the other sizes and colours; the still icon for a user who prefers less motion.
      const threads = await backend.api("GET", "/ask/threads");
      for (const [size, colorScheme, name, reducedMotion] of [
        [{ width: 900, height: 640 }, "dark", "dark-narrow", "no-preference"],
        [{ width: 1280, height: 800 }, "dark", "dark", "no-preference"],
        [{ width: 900, height: 640 }, "light", "narrow", "reduce"],
      ]) {
        const view = await openPage({ hash: `#/ask/${threads[0].id}`, size, colorScheme });
        await view.page.getByText("需要尽快补充").waitFor();
        await view.page.getByRole("button", { name: /^出处 1：/ }).hover();
        await view.page.locator(".quote-card").getByText(/风险是人手不够/).waitFor();
        await settled(view.page);
        await shot(view.page, `ask-thread-${name}`);
        await view.page.emulateMedia({ reducedMotion });
        await view.page.goto(view.page.url().replace(/#.*$/, "#/ask"));
        await view.page.getByRole("heading", { name: "想聊哪个会议？" }).waitFor();
        const still = await logoOf(view.page);
        if (reducedMotion === "reduce") assert(still && !still.src.includes("webp") && still.width === 128, `the still logo is ${JSON.stringify(still)}`);
        else assert(still && still.src.includes("kelvary-wave"), `the logo is ${JSON.stringify(still)}`);
        // The composer slides back up from the conversation's place first.
        await settled(view.page);
        await shot(view.page, `ask-new-${name}`);
        await view.context.close();
      }

      // Every text of the conversation and of the new-conversation page at AA, as painted.
      const contrast = [];
      for (const colorScheme of ["light", "dark"]) {
        for (const size of [{ width: 1280, height: 800 }, { width: 1080, height: 600 }]) {
          const label = `${size.width}x${size.height}-${colorScheme}`;
          const view = await openPage({ hash: `#/ask/${threads[0].id}`, size, colorScheme });
          await view.page.getByText("需要尽快补充").waitFor();
          await settled(view.page);
          for (const failure of await contrastFailures(view.page)) contrast.push(`ask-thread-${label}: ${failure}`);
          await view.page.evaluate(() => (location.hash = "#/ask"));
          await view.page.getByRole("heading", { name: "想聊哪个会议？" }).waitFor();
          await settled(view.page);
          for (const failure of await contrastFailures(view.page)) contrast.push(`ask-new-${label}: ${failure}`);
          await view.context.close();
        }
      }
      assert(contrast.length === 0, `below AA:\n${contrast.join("\n")}`);
    } finally {
      await model.close();
    }
  });

  test("a question from a meeting's panel streams in beside the minutes and its citation lands on the sentence", async ({ backend }) => {
    const model = await startAskModel();
    try {
      const serviceId = await useAskModel(backend, model);
      await backend.api("PATCH", `/settings/llm/services/${serviceId}`, {
        models: [
          { id: "scripted", name: "脚本模型", efforts: [], defaultEffort: null },
          { id: "scripted-deep", name: "深度脚本模型", efforts: ["low", "high"], defaultEffort: "high" },
        ],
      });
      const { page, context } = await openPage({ hash: `#/meetings/${pageMeetings.rich}` });
      await page.getByRole("heading", { name: "产品周会" }).waitFor();
      await page.getByRole("button", { name: "对话", exact: true }).click();
      await page.getByRole("heading", { name: "就本场会议对话" }).waitFor();
      // An earlier conversation about this meeting may be shown: start a new one.
      await page.getByRole("button", { name: "新对话" }).click();
      const composer = page.getByRole("textbox", { name: "开始对话" });
      // The question goes to the model picked here rather than the ask scene's.
      await page.getByRole("button", { name: "对话使用的模型：脚本模型" }).click();
      await page.getByRole("option", { name: "深度脚本模型" }).click();
      await page.getByRole("button", { name: "对话使用的模型：深度脚本模型" }).waitFor();
      await composer.fill("风险是什么");
      await composer.press("Enter");
      await page.getByText("主要风险").waitFor({ timeout: 20_000 });
      // One meeting: the chip shows the time of the quote.
      const chip = page.getByRole("button", { name: /^出处 1：.*「产品周会」00:18$/ });
      await chip.waitFor({ timeout: 20_000 });
      assert((await chip.innerText()).trim() === "00:18", `the chip reads ${await chip.innerText()}`);
      await page.getByText("需要尽快补充").waitFor();
      await shot(page, "ask-meeting-panel");
      // On the meeting page the card adds the transcript lines before and after the quote.
      await chip.hover();
      const card = page.locator(".quote-card");
      await card.getByText("风险是人手不够，测试可能来不及。").waitFor();
      const around = await card.locator("p.dim").allInnerTexts();
      assert(
        around.length === 2 && around[0] === "预算方面，市场部希望增加百分之二十。" && around[1] === "好的，今天就到这里，谢谢大家。",
        `the lines around the quote: ${JSON.stringify(around)}`,
      );
      await card.getByText("点按定位并播放").waitFor();
      await shot(page, "ask-meeting-quote-card");
      const last = model.requests.find((r) => (r.messages ?? []).some((m) => String(m.content).includes("风险是什么")));
      assert(last && !last.tools, "a question about one meeting was given tools");
      assert(last.model === "scripted-deep", `the question went to ${last.model}`);
      await chip.click();
      await page.waitForFunction(() => window.__kelvaryAudio && window.__kelvaryAudio.currentTime >= 18 && window.__kelvaryAudio.currentTime < 19.5, null, { timeout: 10_000 });
      await page.locator("section.source-panel").getByText(/风险是人手不够/).first().waitFor();
      await page.getByRole("button", { name: "暂停" }).click();
      await context.close();

      // The panel's composer with its model and effort pickers, narrow and light, wide and dark.
      for (const [size, colorScheme, name] of [
        [{ width: 900, height: 640 }, "light", "ask-meeting-panel-narrow"],
        [{ width: 1280, height: 800 }, "dark", "ask-meeting-panel-dark"],
      ]) {
        const view = await openPage({ hash: `#/meetings/${pageMeetings.rich}`, size, colorScheme });
        await view.page.getByRole("heading", { name: "产品周会" }).waitFor();
        await view.page.getByRole("button", { name: "对话", exact: true }).click();
        await view.page.getByText("需要尽快补充").waitFor();
        await view.page.getByRole("button", { name: /^对话使用的模型：/ }).click();
        await view.page.getByRole("option", { name: "深度脚本模型" }).waitFor();
        await shot(view.page, name);
        await view.context.close();
      }
    } finally {
      await model.close();
    }
  });
}
