// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, cleanup, render, renderHook, screen, waitFor } from "@testing-library/react";
import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import type { ReactNode } from "react";
import type { ModelService, SpeechModel } from "../src/api/types";
import { useDeleteLlmService, useUpdateSettings } from "../src/features/settings/mutations";
import { EffortPicker } from "../src/features/settings/pickers";
import { SourceSelect } from "../src/features/settings/speech";
import { applySource } from "../src/features/settings/speech-helpers";
import { Router, RouterProvider } from "../src/router/router";
import { createQueryClient } from "../src/state/query-client";
import { queries } from "../src/state/queries";
import { deferred, fakeServer, freshApi, settingsWith } from "./helpers";

const service = (id: string, efforts: string[] = []): ModelService => ({
  id,
  provider: "custom",
  name: `服务 ${id}`,
  protocol: "openai",
  baseUrl: "http://127.0.0.1:9/v1",
  cli: null,
  command: null,
  models: [{ id: "m", name: "模型", efforts, defaultEffort: null }],
  hasKey: true,
  keyHint: "abcd",
});
const localModel: SpeechModel = { id: "local-a", name: "本机甲", description: "", languages: "中文", sizeBytes: 1, installed: true, active: true, recommended: true, unavailable: null };

let client: QueryClient;
const wrapper = ({ children }: { children: ReactNode }) => (
  <QueryClientProvider client={client}>
    <RouterProvider router={new Router()}>{children}</RouterProvider>
  </QueryClientProvider>
);

beforeEach(async () => {
  await freshApi();
  client = createQueryClient();
});
afterEach(() => {
  cleanup();
  client.clear();
});

describe("settings details", () => {
  it("removing a language-model service takes it off the list before the server answers", async () => {
    const answer = deferred();
    const settings = settingsWith({ llm: { services: [service("a"), service("b")], scenes: { minutes: null, ask: null, quick: null } } });
    fakeServer({ "DELETE /settings/llm/services/a": async () => (await answer.promise, { ...settings, llm: { ...settings.llm, services: [service("b")] } }) });
    client.setQueryData(queries.settings().queryKey, settings);
    const { result } = renderHook(() => useDeleteLlmService(), { wrapper });
    act(() => result.current.mutate("a"));
    await waitFor(() => expect(client.getQueryData(queries.settings().queryKey)?.llm.services.map((s) => s.id)).toEqual(["b"]));
    answer.resolve();
    await waitFor(() => expect(result.current.isSuccess).toBe(true));
  });

  it.each([
    ["no effort chosen (默认)", null, true],
    ["an effort", "high", true],
    ["effort off", "off", false],
  ])("the effort button is lit for %s", (_name, effort, lit) => {
    const settings = settingsWith({ llm: { services: [service("a", ["off", "low", "high"])], scenes: { minutes: null, ask: null, quick: null } } });
    client.setQueryData(queries.settings().queryKey, settings);
    render(<EffortPicker value={{ serviceId: "a", model: "m", effort }} onChange={() => undefined} />, { wrapper });
    expect(screen.getByRole("button", { name: /^推理：/ }).classList.contains("lit")).toBe(lit);
  });

  it.each([
    ["while the models are still being read", undefined, false],
    ["when none is installed", [{ ...localModel, installed: false }], true],
  ])("the transcription source says no model is there only when it knows: %s", (_n, models, said) => {
    const settings = settingsWith({ speech: { engine: "local", localModel: "local-a", language: "auto", services: [], cloudService: null } });
    render(<SourceSelect settings={settings} models={models} />, { wrapper });
    expect(screen.queryByText("尚无可用的转写模型") !== null).toBe(said);
    expect(screen.queryByRole("button", { name: "下载模型" }) !== null).toBe(said);
  });

  it("the transcription source select is disabled while a choice is being saved", async () => {
    const answer = deferred();
    const cloud = { id: "c1", provider: "groq", name: "Groq", baseUrl: "https://api.groq.com/openai/v1", model: "whisper", hasKey: true, keyHint: "1234" };
    const settings = settingsWith({ speech: { engine: "local", localModel: "local-a", language: "auto", services: [cloud], cloudService: null } });
    fakeServer({ "PATCH /settings": async () => (await answer.promise, settings) });
    client.setQueryData(queries.settings().queryKey, settings);
    render(<SourceSelect settings={settings} models={[localModel]} />, { wrapper });
    const disabled = () => screen.getByRole("combobox", { name: "转写模型" }).hasAttribute("data-disabled");
    expect(disabled()).toBe(false);
    const { result } = renderHook(() => useUpdateSettings(), { wrapper });
    act(() => result.current.mutate({ speech: applySource(settings, "cloud:c1") }));
    await waitFor(() => expect(disabled()).toBe(true));
    answer.resolve();
    await waitFor(() => expect(disabled()).toBe(false));
  });
});
