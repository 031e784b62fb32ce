// End to end: the assistant's suggestions from the meeting's side panel. A
// scripted model proposes an addition and a change of owner through its
// tools; the user edits the addition, applies both, sees the to-do list
// change, and undoes them.
import http from "node:http";
import path from "node:path";
import { eventually, richMeeting, seed } from "./fixtures.mjs";

export const assistMeeting = "0190a1b2-0000-7000-8000-00000000b001";

export function prepareAssist(serve, data) {
  const d = new Date();
  seed(serve, data, [richMeeting(assistMeeting, { startedAt: new Date(d.getFullYear(), d.getMonth(), d.getDate(), 10).getTime() })]);
}

const chunk = (delta, finish = null) => ({ model: "scripted", choices: [{ index: 0, delta, finish_reason: finish }] });
const call = (index, name, args) => ({ index, id: `call_${index}`, type: "function", function: { name, arguments: JSON.stringify(args) } });

/** Tool calls first, then a closing sentence once the tools have answered. */
async function startAssistModel() {
  const requests = [];
  let release;
  const gate = new Promise((resolve) => (release = resolve));
  const server = http.createServer(async (req, res) => {
    let body = "";
    for await (const part of req) body += part;
    const request = JSON.parse(body);
    requests.push(request);
    const answered = request.messages.some((m) => m.role === "tool");
    // The first answer waits until the test has seen the run under way.
    if (!answered) await gate;
    res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
    const send = (c) => res.write(`data: ${JSON.stringify(c)}\n\n`);
    if (!answered) {
      send(chunk({ tool_calls: [call(0, "propose_add_action", { text: "整理用户增长数据", owner: "李四", reason: "会上提到先看用户增长。", refs: [2] })] }));
      send(chunk({ tool_calls: [call(1, "propose_edit_action", { action: "A2", owner: "王五", reason: "王五认领了测试排期。", refs: [7] })] }));
      send(chunk({}, "tool_calls"));
    } else {
      send(chunk({ content: "补上了一条遗漏的待办，修正了一条负责人。" }));
      send(chunk({}, "stop"));
    }
    res.end("data: [DONE]\n\n");
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.2", resolve));
  return { requests, release, url: `http://127.0.0.2:${server.address().port}/v1`, close: () => new Promise((r) => server.close(r)) };
}

async function useAskModel(backend, model) {
  const added = await backend.api("POST", "/settings/llm/services", { provider: "custom", protocol: "openai", baseUrl: model.url, apiKey: "sk-e2e-scripted-model" });
  const service = added.llm.services.find((s) => s.baseUrl === model.url);
  await backend.api("PATCH", `/settings/llm/services/${service.id}`, { models: [{ id: "scripted", name: "脚本模型", efforts: [], defaultEffort: null }] });
  await backend.api("PATCH", "/settings", { llmScenes: { minutes: null, ask: { serviceId: service.id, model: "scripted", effort: null }, quick: null } });
}

/**
 * Turns the mouse wheel over `area` until `target` lies wholly inside it and
 * is what the pointer would hit; false when the wheel moves nothing further.
 */
export async function reachByWheel(page, area, target) {
  // From the top: clicks by script scroll even what the user cannot.
  await area.evaluate((el) => {
    for (const e of [el, ...el.querySelectorAll("*")]) if (e.scrollTop) e.scrollTop = 0;
  });
  const box = await area.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  for (let last = null; ; ) {
    const shown = await target.evaluate((el, areaBox) => {
      const r = el.getBoundingClientRect();
      const inside = r.top >= areaBox.y - 0.5 && r.bottom <= areaBox.y + areaBox.height + 0.5;
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return { inside: inside && !!hit && el.contains(hit), top: Math.round(r.top) };
    }, box);
    if (shown.inside) return true;
    if (last === shown.top) return false;
    last = shown.top;
    await page.mouse.wheel(0, 120);
    // The wheel scrolls asynchronously: wait for the target to move, or give up when it cannot.
    await page.waitForFunction(([el, top]) => Math.round(el.getBoundingClientRect().top) !== top, [await target.elementHandle(), shown.top], { timeout: 2000 }).catch(() => undefined);
  }
}

export function assistTests({ test, assert, openPage, out }) {
  const shot = (page, name) => page.screenshot({ path: path.join(out, `${name}.png`) });

  test("suggestions from the side panel: generate, review, edit one, apply, see the to-do list change, undo", async ({ backend }) => {
    const model = await startAssistModel();
    try {
      // The smallest window: the suggestions end below the panel's edge.
      const { page, context, errors } = await openPage({ hash: `#/meetings/${assistMeeting}`, size: { width: 1080, height: 600 } });
      await page.getByRole("heading", { name: "产品周会" }).waitFor();
      const panel = page.locator("section.assist");
      await panel.getByText("处理建议需要大模型。可选择在线服务商或本机模型").waitFor();
      await panel.getByRole("heading", { name: "未配置大模型" }).waitFor();
      await panel.getByRole("button", { name: "前往设置" }).waitFor();
      await shot(page, "assist-no-model");
      // The conversation panel and the ask page show the same guide, here narrow and dark.
      const dark = await openPage({ hash: `#/meetings/${assistMeeting}`, size: { width: 900, height: 640 }, colorScheme: "dark" });
      await dark.page.getByRole("heading", { name: "产品周会" }).waitFor();
      await dark.page.getByRole("button", { name: "对话", exact: true }).click();
      await dark.page.locator(".ask-panel").getByRole("heading", { name: "未配置大模型" }).waitFor();
      await shot(dark.page, "ask-panel-no-model-dark-narrow");
      await dark.page.goto(dark.page.url().replace(/#.*$/, "#/ask"));
      await dark.page.getByRole("heading", { name: "未配置大模型" }).waitFor();
      await shot(dark.page, "ask-no-model-dark-narrow");
      await dark.context.close();
      await useAskModel(backend, model);
      await panel.getByRole("button", { name: "生成建议" }).waitFor();
      await shot(page, "assist-empty");
      await panel.getByRole("button", { name: "生成建议" }).click();
      await panel.getByText("正在生成建议").waitFor();
      await panel.getByText("阅读「产品周会」").waitFor();
      await panel.getByRole("button", { name: "停止" }).waitFor();
      await shot(page, "assist-running");
      model.release();
      await panel.getByRole("button", { name: "执行所选" }).waitFor({ timeout: 20_000 });
      const list = panel.getByRole("list", { name: "建议列表" });
      await list.getByText("整理用户增长数据").waitFor();
      await panel.getByText("补上了一条遗漏的待办，修正了一条负责人。").waitFor();
      await shot(page, "assist-review");

      // The addition's text is edited before applying.
      await list.locator("li").first().getByRole("button", { name: "修改内容" }).click();
      const field = list.getByRole("textbox", { name: "新增的待办内容" });
      await field.fill("整理第三季度用户增长数据");
      await field.press("Enter");
      await list.getByText("整理第三季度用户增长数据").waitFor();
      // Reached as a user would: the wheel over the panel, then a click where the button shows.
      // The panel's end, the chart preview below the suggestions, is reached the same way.
      const chart = page.getByRole("button", { name: /，在纪要里查看$/ });
      assert(await reachByWheel(page, page.locator(".inspector"), chart), "the wheel does not bring the chart preview into the panel");
      const apply = panel.getByRole("button", { name: "执行所选" });
      assert(await reachByWheel(page, page.locator(".inspector"), apply), "the wheel does not bring 执行所选 into the panel");
      await shot(page, "assist-review-scrolled");
      const at = await apply.boundingBox();
      await page.mouse.click(at.x + at.width / 2, at.y + at.height / 2);
      await list.getByText("已执行").first().waitFor();
      const todo = page.locator(".actions-block");
      await todo.getByText("整理第三季度用户增长数据").waitFor();
      await todo.getByText("王五").waitFor();
      const set = await backend.api("GET", `/assist/meetings/${assistMeeting}`);
      assert(set.status === "done" && set.proposals.every((p) => p.status === "applied"), `the set is ${set.status}`);
      assert(set.proposals[0].op.draft.text === "整理第三季度用户增长数据", "the edit did not reach the applied proposal");
      await shot(page, "assist-applied");

      await panel.getByRole("button", { name: "撤销" }).click();
      await list.getByText("已撤销").first().waitFor();
      await todo.getByText("整理第三季度用户增长数据").waitFor({ state: "detached" });
      assert(await eventually(async () => (await todo.getByText("王五").count()) === 0), "the owner change was not undone");
      await shot(page, "assist-undone");
      assert(errors.length === 0, errors.join("\n"));
      await context.close();

      // The panel at the smaller size and in the dark.
      for (const [name, size, colorScheme] of [
        ["assist-900x640-dark", { width: 900, height: 640 }, "dark"],
        ["assist-1280x800-dark", { width: 1280, height: 800 }, "dark"],
        ["assist-900x640-light", { width: 900, height: 640 }, "light"],
      ]) {
        const view = await openPage({ hash: `#/meetings/${assistMeeting}`, size, colorScheme });
        await view.page.locator("section.assist").getByRole("list", { name: "建议列表" }).waitFor();
        await shot(view.page, name);
        assert(view.errors.length === 0, view.errors.join("\n"));
        await view.context.close();
      }
    } finally {
      model.release();
      await model.close();
    }
  });
}
