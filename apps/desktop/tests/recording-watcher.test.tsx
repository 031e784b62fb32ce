// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, cleanup, render } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import type { RecordingState } from "../src/api/types";
import { toastStore } from "../src/state/toasts";
import { discardFlag, RecordingWatcher } from "../src/features/recording/recording-watcher";
import { Router, RouterProvider } from "../src/router/router";
import { initialLiveState, liveStore, setRecording } from "../src/state/live";
import { createQueryClient } from "../src/state/query-client";

const state = (over: Partial<RecordingState> = {}): RecordingState => ({
  meetingId: "m1", title: "周会", phase: "recording", elapsedMs: 1000, system: true, mic: true,
  systemLevel: 0, micLevel: 0, autoStopInS: null, notice: null, marks: [], ...over,
});

const toasts = () => toastStore.getState().toasts.map((t) => t.text);

function mount(hash: string) {
  location.hash = hash;
  const router = new Router();
  render(
    <QueryClientProvider client={createQueryClient()}>
      <RouterProvider router={router}>
        <RecordingWatcher />
      </RouterProvider>
    </QueryClientProvider>,
  );
  return router;
}

describe("the recording watcher", () => {
  beforeEach(() => {
    liveStore.setState(initialLiveState(), true);
    toastStore.setState({ toasts: [] });
    discardFlag.discarding = false;
  });
  afterEach(() => cleanup());

  it("replaces the recording page by the saved meeting's and passes on the saving notice", () => {
    const router = mount("#/recording");
    act(() => setRecording(state()));
    act(() => setRecording(state({ phase: "saving", notice: "麦克风一直没有声音" })));
    act(() => setRecording(null));
    expect(router.state.location).toBe("/meetings/m1");
    expect(toasts()).toEqual(["麦克风一直没有声音"]);
  });

  it("leaves the user elsewhere and offers to open the meeting", () => {
    const router = mount("#/calendar");
    act(() => setRecording(state()));
    act(() => setRecording(state({ phase: "saving" })));
    act(() => setRecording(null));
    expect(router.state.location).toBe("/calendar");
    const toast = toastStore.getState().toasts[0];
    expect(toast.text).toBe("录音已保存，正在转写");
    act(() => toast.action!.run());
    expect(router.state.location).toBe("/meetings/m1");
  });

  it("announces a discard, and after a failed one a later end counts as saved", () => {
    const router = mount("#/recording");
    act(() => setRecording(state()));
    discardFlag.discarding = true;
    act(() => setRecording(null));
    expect(router.state.location).toBe("/");
    expect(toasts()).toEqual(["录音已丢弃"]);
    expect(discardFlag.discarding).toBe(false);

    toastStore.setState({ toasts: [] });
    act(() => router.navigate("/recording"));
    act(() => setRecording(state({ meetingId: "m2" })));
    discardFlag.discarding = true;
    discardFlag.discarding = false; // the request failed
    act(() => setRecording(state({ meetingId: "m2", phase: "saving" })));
    act(() => setRecording(null));
    expect(router.state.location).toBe("/meetings/m2");
    expect(toasts()).not.toContain("录音已丢弃");
  });

  it("goes home quietly when a start did not get going", () => {
    const router = mount("#/recording");
    act(() => setRecording(state({ phase: "starting" })));
    act(() => setRecording(null));
    expect(router.state.location).toBe("/");
    expect(toasts()).toEqual([]);
  });

  it("offers to keep recording away from the recording page while the automatic stop nears", () => {
    mount("#/calendar");
    act(() => setRecording(state({ autoStopInS: 30 })));
    expect(toastStore.getState().toasts.map((t) => [t.id, t.text, t.action?.label])).toEqual([
      ["auto-stop", "长时间无人发言，录音即将自动结束", "继续录音"],
    ]);
    act(() => setRecording(state({ autoStopInS: null })));
    expect(toasts()).toEqual([]);
  });
});
