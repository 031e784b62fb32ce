// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { decoderError, loadPlayer, playError, playerStore, unloadPlayer } from "../src/features/meetings/turn-view";

// The player's element failing as a browser fails it: the error code, then the event.
function fail(code: number): void {
  const audio = document.querySelector<HTMLAudioElement>("audio[data-meeting='m1']");
  expect(audio).not.toBeNull();
  Object.defineProperty(audio, "error", { value: { code }, configurable: true });
  audio!.dispatchEvent(new Event("error"));
}

describe("a recording that cannot be played", () => {
  // jsdom plays nothing; its media methods only complain.
  beforeEach(() => {
    vi.spyOn(HTMLMediaElement.prototype, "load").mockImplementation(() => {});
    vi.spyOn(HTMLMediaElement.prototype, "pause").mockImplementation(() => {});
  });
  afterEach(() => {
    unloadPlayer();
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it.each([
    ["a file in place that the player cannot decode", 4, 206, decoderError],
    ["a file in place whose decoding failed", 3, 200, decoderError],
    ["a file that is gone", 4, 404, playError],
  ])("%s", async (_name, code, status, expected) => {
    const fetched = vi.fn(async () => new Response(null, { status }));
    vi.stubGlobal("fetch", fetched);
    loadPlayer("m1", "http://127.0.0.1:9/v1/meetings/m1/audio?token=t", 60_000, []);
    fail(code);
    await vi.waitFor(() => expect(fetched).toHaveBeenCalled());
    await vi.waitFor(() => expect(playerStore.getState().error).toBe(expected));
    expect(playerStore.getState().playing).toBe(false);
  });

  it("a network failure is the file's, without asking again", async () => {
    const fetched = vi.fn();
    vi.stubGlobal("fetch", fetched);
    loadPlayer("m1", "http://127.0.0.1:9/v1/meetings/m1/audio?token=t", 60_000, []);
    fail(2);
    await Promise.resolve();
    expect(playerStore.getState().error).toBe(playError);
    expect(fetched).not.toHaveBeenCalled();
  });
});
