import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MeetingOutline, MeetingSummary } from "../src/api/types";
import { windowCursor, windowRows } from "../src/pages/home/listing";
import { readWindows } from "../src/pages/home/windowed";
import { normalizeWindowFilter, queryKeys } from "../src/state/keys";
import { queries } from "../src/state/queries";
import { createQueryClient } from "../src/state/query-client";
import { fakeServer, freshApi, meeting, type Call } from "./helpers";

const filter = normalizeWindowFilter({ folderId: null, except: null });

/** Meetings newest first, as the server lists them. */
const archive = (count: number) => Array.from({ length: count }, (_, i) => meeting(`m${i}`, { startedAt: 1_000_000 - 10 * i }));

const outlineOf = (list: MeetingSummary[]): MeetingOutline => ({
  total: list.length,
  withActions: 0,
  ids: list.map((m) => m.id),
  startedAt: list.map((m) => m.startedAt),
  lined: list.map(() => false),
});

/** The window a request asks for. */
const asked = (call: Call) => {
  const body = call.body as { cursor?: string; limit: number };
  return { cursor: body.cursor ?? null, limit: body.limit };
};

/** The route's own answer: the rows after the cursor's row, at most `limit`. */
function answer(list: MeetingSummary[], cursor: string | null, limit: number): MeetingSummary[] {
  const from = cursor === null ? 0 : list.findIndex((m) => `${m.startedAt}:${m.id}` === cursor) + 1;
  return list.slice(from, from + limit);
}

describe("reading the home list's windows", () => {
  beforeEach(freshApi);
  afterEach(() => vi.unstubAllGlobals());

  // Pages are windowRows each. `read`: pages already read; `added`: meetings
  // the server has that the outline does not list yet, between its rows 150 and 151.
  const cases: {
    name: string;
    count: number;
    read: number[];
    positions: number[];
    added?: number;
    failJoined?: boolean;
    asked: { page: number; limit: number }[];
  }[] = [
    { name: "a jump across two windows asks once for both", count: 1000, read: [0], positions: [150, 250], asked: [{ page: 1, limit: 200 }] },
    { name: "a window already read is not read again", count: 1000, read: [0, 1], positions: [150, 250], asked: [{ page: 2, limit: 100 }] },
    { name: "windows apart are asked for apart", count: 1000, read: [0], positions: [150, 850], asked: [{ page: 1, limit: 100 }, { page: 8, limit: 100 }] },
    { name: "the first window joins the ones after it", count: 1000, read: [], positions: [50, 150], asked: [{ page: 0, limit: 200 }] },
    { name: "the list ending inside the joined answer", count: 250, read: [0], positions: [150, 220], asked: [{ page: 1, limit: 200 }] },
    {
      name: "a window not wholly in the joined answer is read by itself",
      count: 1000,
      read: [0],
      positions: [150, 250],
      added: 3,
      asked: [{ page: 1, limit: 200 }, { page: 2, limit: 100 }],
    },
    {
      name: "a failed joined read leaves each window to its own",
      count: 1000,
      read: [0],
      positions: [150, 250],
      failJoined: true,
      asked: [{ page: 1, limit: 200 }, { page: 1, limit: 100 }, { page: 2, limit: 100 }],
    },
  ];

  it.each(cases)("$name", async ({ count, read, positions, added = 0, failJoined = false, asked: expected }) => {
    const listed = archive(count);
    const newer = Array.from({ length: added }, (_, i) => meeting(`n${i}`, { startedAt: listed[150].startedAt - 1 - i }));
    const onServer = [...listed.slice(0, 151), ...newer, ...listed.slice(151)];
    const outline = outlineOf(listed);
    const cursorOf = (page: number) => windowCursor(outline.ids, outline.startedAt, page);
    const { calls } = fakeServer({
      "POST /meetings/window": (call: Call) => {
        const { limit, cursor } = asked(call);
        if (failJoined && limit > windowRows) return new Response(JSON.stringify({ code: "internal", message: "失败" }), { status: 500 });
        return answer(onServer, cursor, limit);
      },
    });
    const client = createQueryClient();
    const key = (page: number) => queries.meetingRows(filter, cursorOf(page), windowRows).queryKey;
    for (const page of read) client.setQueryData(key(page), answer(onServer, cursorOf(page), windowRows));

    readWindows(client, filter, outline, positions);
    await vi.waitFor(() => expect(client.isFetching()).toBe(0));

    expect(calls.map(asked)).toEqual(
      expected.map(({ page, limit }) => ({ cursor: cursorOf(page), limit })),
    );
    // Every window holds what its own request answers.
    const pages = new Set([0, ...positions.map((at) => Math.floor(at / windowRows))]);
    for (const page of pages) expect(client.getQueryData(key(page))).toEqual(answer(onServer, cursorOf(page), windowRows));

    // Read again after a change, every window reads the change, never the joined answer once more.
    for (const m of onServer) m.title = `${m.title}（改）`;
    calls.length = 0;
    await client.refetchQueries({ queryKey: queryKeys.meetingRowWindows });
    for (const page of pages) expect(client.getQueryData(key(page))).toEqual(answer(onServer, cursorOf(page), windowRows));
    expect(calls.every((c) => asked(c).limit === windowRows)).toBe(true);
  });
});
