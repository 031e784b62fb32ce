// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from "vitest";
import { fireEvent, render, screen, within } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import type { LlmProvider, ModelService } from "../src/api/types";
import { LlmSection } from "../src/pages/settings/llm";
import { Router, RouterProvider } from "../src/router/router";
import { createQueryClient } from "../src/state/query-client";
import { fakeServer, freshApi, settingsWith } from "./helpers";

const codex: LlmProvider = {
  id: "codex",
  name: "Codex",
  protocol: "openai",
  baseUrl: "",
  suggestedModels: [],
  needsKey: false,
  keyUrl: null,
  running: null,
  cli: "codex",
  cliStatus: { path: "/usr/bin/codex", version: "0.177.3", loggedIn: true },
};
const claude: LlmProvider = { ...codex, id: "claude-code", name: "Claude Code", cli: "claudeCode", cliStatus: { path: "/usr/bin/claude", version: "2.1.358", loggedIn: true } };
const service = (provider: LlmProvider): ModelService => ({
  id: provider.id,
  provider: provider.id,
  name: provider.name,
  protocol: "openai",
  baseUrl: "",
  cli: provider.cli,
  command: null,
  models: [{ id: "gpt-5.1", name: null, efforts: [], defaultEffort: null }],
  hasKey: false,
  keyHint: null,
});

function mount(services: ModelService[]) {
  fakeServer({ "GET /settings/llm/providers": () => [codex, claude], "POST /settings/llm/models": () => [] });
  render(
    <QueryClientProvider client={createQueryClient()}>
      <RouterProvider router={new Router()}>
        <LlmSection settings={settingsWith({ llm: { services, scenes: { minutes: null, ask: null, quick: null } } })} />
      </RouterProvider>
    </QueryClientProvider>,
  );
}

const note = /Codex 只用它自己的登录运行，不使用 config\.toml 中的自定义服务商和接口地址，也不使用 OPENAI_BASE_URL/;

beforeEach(async () => {
  await freshApi();
});

describe("Codex runs with its login only", () => {
  it("says so when it is added", async () => {
    mount([]);
    fireEvent.click(screen.getByRole("button", { name: "添加服务商" }));
    fireEvent.click(await screen.findByRole("button", { name: /Codex/ }));
    expect(await screen.findByText(note)).toBeTruthy();
  });

  it("says so in its own settings, and only there", async () => {
    mount([service(codex), service(claude)]);
    fireEvent.click(await screen.findByRole("button", { name: /Codex/ }));
    const dialog = await screen.findByRole("dialog");
    expect(await within(dialog).findByText(note)).toBeTruthy();
  });

  it("says nothing of the kind for Claude Code", async () => {
    mount([service(claude)]);
    fireEvent.click(await screen.findByRole("button", { name: /Claude Code/ }));
    const dialog = await screen.findByRole("dialog");
    await within(dialog).findByRole("button", { name: "重新检测" });
    expect(within(dialog).queryByText(note)).toBeNull();
  });
});
