// @vitest-environment jsdom
import { readFileSync } from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";
import { render, renderHook, screen } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import type { ReactNode } from "react";
import { recordingDefaults, useStartRecording } from "../src/features/recording/start";
import { PopoverPage, sourcesText } from "../src/pages/mini";
import { Router, RouterProvider } from "../src/router/router";
import { createQueryClient } from "../src/state/query-client";
import { fakeServer, freshApi } from "./helpers";

// The settings' defaults as the domain library declares them.
function declaredRecordingDefaults() {
  const header = readFileSync(path.resolve(__dirname, "../../../libs/domain/settings/settings.h"), "utf8");
  const body = /struct RecordingSettings \{([^}]*)\}/.exec(header)![1];
  const value = (name: string) => /=\s*([a-z0-9]+);/.exec(body.slice(body.indexOf(` ${name} `)))![1];
  return { system: value("system") === "true", mic: value("mic") === "true", autoStopSilenceMin: Number(value("auto_stop_silence_min")) };
}

describe("recording settings before the stored ones arrive", () => {
  it("are the settings' own defaults", () => {
    expect(recordingDefaults).toEqual(declaredRecordingDefaults());
    expect(recordingDefaults.autoStopSilenceMin).toBe(10);
  });

  it("are what starting a recording offers while the settings load", async () => {
    await freshApi();
    fakeServer({ "GET /settings": () => new Promise(() => {}) });
    const client = createQueryClient();
    const wrapper = ({ children }: { children: ReactNode }) => (
      <QueryClientProvider client={client}>
        <RouterProvider router={new Router()}>{children}</RouterProvider>
      </QueryClientProvider>
    );
    const { result } = renderHook(() => useStartRecording(), { wrapper });
    expect(result.current.defaults).toEqual({ system: true, mic: true, autoStopSilenceMin: 10 });
  });

  it("are the sources the mini recorder's start offers while the settings load", async () => {
    await freshApi();
    fakeServer({ "GET /settings": () => new Promise(() => {}), "GET /meetings": () => [] });
    const client = createQueryClient();
    render(
      <QueryClientProvider client={client}>
        <RouterProvider router={new Router()}>
          <PopoverPage />
        </RouterProvider>
      </QueryClientProvider>,
    );
    const sources = sourcesText(recordingDefaults.system, recordingDefaults.mic);
    expect(screen.getByRole("button", { name: new RegExp(`^开始录音 ?，音源：${sources}$`) })).toBeTruthy();
  });
});
