// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, cleanup, render, screen } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import type { MeetingDetail } from "../src/api/types";
import { PopoverPage } from "../src/pages/mini";
import { Router, RouterProvider } from "../src/router/router";
import { replaceJobs } from "../src/state/live";
import { createQueryClient } from "../src/state/query-client";
import { fakeServer, freshApi, job, meeting, settingsWith, type Call } from "./helpers";

const detail = (id: string, title: string): MeetingDetail => ({
  meeting: meeting(id, { title }),
  notes: "",
  marks: [],
  attendees: [],
  minutes: null,
  minutesVersions: [],
  transcriptVersions: [],
});

let calls: Call[] = [];

beforeEach(async () => {
  ({ calls } = fakeServer({
    "GET /meetings/m1": () => detail("m1", "产品周会"),
    "GET /meetings/m2": () => detail("m2", "客户回访"),
    "GET /meetings": () => [meeting("m1", { title: "产品周会" }), meeting("m2", { title: "客户回访" })],
    "GET /settings": () => settingsWith(),
  }));
  await freshApi();
});
afterEach(() => cleanup());

describe("the popover's jobs", () => {
  it("titles each listed job by its meeting without reading the whole meeting list", async () => {
    location.hash = "#/popover";
    render(
      <QueryClientProvider client={createQueryClient()}>
        <RouterProvider router={new Router()}>
          <PopoverPage />
        </RouterProvider>
      </QueryClientProvider>,
    );
    act(() =>
      replaceJobs([
        job("j1", { meetingId: "m1", state: "running", stage: "转写中", progress: 0.5, startedAt: 1 }),
        job("j2", { meetingId: "m2", startedAt: 2 }),
        job("j3", { meetingId: null, kind: "modelDownload", startedAt: 3 }),
      ]),
    );
    const section = await screen.findByRole("region", { name: "处理中" });
    expect(await screen.findByText("产品周会")).toBeTruthy();
    expect(await screen.findByText("客户回访")).toBeTruthy();
    expect(section.querySelectorAll(".popover-job")).toHaveLength(2);
    expect(calls.filter((c) => c.method === "GET" && c.url.pathname === "/v1/meetings")).toEqual([]);
  });
});
