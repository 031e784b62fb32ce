// @vitest-environment jsdom
import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { useState, type ReactNode } from "react";
import { QueryClientProvider, useQuery } from "@tanstack/react-query";
import { AutoSaveField, ApiKeyField } from "../src/features/settings/controls";
import { CalendarSection } from "../src/pages/settings/sections";
import { VocabularyEditor } from "../src/features/settings/speech";
import { createQueryClient } from "../src/state/query-client";
import { queries } from "../src/state/queries";
import { fakeServer, freshApi, settingsWith } from "./helpers";

function Vocabulary({ initial = [] as string[], onChange = (_: string[]) => {} }) {
  const [words, setWords] = useState(initial);
  return (
    <VocabularyEditor
      words={words}
      onChange={(next) => {
        onChange(next);
        setWords(next);
      }}
    />
  );
}

function paste(target: HTMLElement, text: string) {
  fireEvent.paste(target, { clipboardData: { getData: () => text } });
}

describe("vocabulary editor", () => {
  it("adds three pasted names at once and removes the last with Backspace", () => {
    const changes: string[][] = [];
    render(<Vocabulary onChange={(w) => changes.push(w)} />);
    const input = screen.getByRole("textbox", { name: "词汇表" });
    paste(input, "张三，李四、王五");
    expect(changes.at(-1)).toEqual(["张三", "李四", "王五"]);
    expect(screen.getByRole("button", { name: "移除「李四」" })).toBeTruthy();
    fireEvent.keyDown(input, { key: "Backspace" });
    expect(changes.at(-1)).toEqual(["张三", "李四"]);
    expect(input.getAttribute("placeholder")).toBe("添加");
  });

  it("leaves a single pasted word to the input", () => {
    const onChange = vi.fn();
    render(<Vocabulary onChange={onChange} />);
    paste(screen.getByRole("textbox", { name: "词汇表" }), "Kelvary");
    expect(onChange).not.toHaveBeenCalled();
  });

  it("adds on the separator keys, keeps only the first of three when one place is left", () => {
    const changes: string[][] = [];
    const full = Array.from({ length: 499 }, (_, i) => `w${i}`);
    render(<Vocabulary initial={full} onChange={(w) => changes.push(w)} />);
    const input = screen.getByRole("textbox", { name: "词汇表" });
    paste(input, "甲,乙,丙");
    expect(changes.at(-1)?.length).toBe(500);
    expect(changes.at(-1)?.at(-1)).toBe("甲");
    expect((input as HTMLInputElement).disabled).toBe(true);
  });

  it("refuses a word longer than the server keeps and keeps the typed text", () => {
    const onChange = vi.fn();
    render(<Vocabulary onChange={onChange} />);
    const input = screen.getByRole("textbox", { name: "词汇表" }) as HTMLInputElement;
    fireEvent.change(input, { target: { value: "长".repeat(61) } });
    fireEvent.keyDown(input, { key: "Enter" });
    expect(onChange).not.toHaveBeenCalled();
    expect(screen.getByRole("alert").textContent).toBe("词语过长，请精简到 60 字以内");
    expect(input.value).toHaveLength(61);
    fireEvent.change(input, { target: { value: "长".repeat(60) } });
    fireEvent.keyDown(input, { key: "Enter" });
    expect(onChange).toHaveBeenCalledWith(["长".repeat(60)]);
  });
});

describe("auto-saving field", () => {
  it("saves the trimmed text on blur only when it changed", () => {
    const onSave = vi.fn();
    render(<AutoSaveField label="本人姓名" value="王小明" onSave={onSave} />);
    const input = screen.getByRole("textbox", { name: "本人姓名" });
    fireEvent.focus(input);
    fireEvent.change(input, { target: { value: " 王小明 " } });
    fireEvent.blur(input);
    expect(onSave).not.toHaveBeenCalled();
    fireEvent.focus(input);
    fireEvent.change(input, { target: { value: " 李四  " } });
    fireEvent.keyDown(input, { key: "Enter" });
    fireEvent.blur(input);
    expect(onSave).toHaveBeenCalledTimes(1);
    expect(onSave).toHaveBeenCalledWith("李四");
  });

  it("takes a value changed elsewhere unless it is being edited", () => {
    const { rerender } = render(<AutoSaveField label="f" value="a" onSave={() => {}} />);
    const input = screen.getByRole("textbox", { name: "f" }) as HTMLInputElement;
    rerender(<AutoSaveField label="f" value="b" onSave={() => {}} />);
    expect(input.value).toBe("b");
    fireEvent.focus(input);
    fireEvent.change(input, { target: { value: "typing" } });
    rerender(<AutoSaveField label="f" value="c" onSave={() => {}} />);
    expect(input.value).toBe("typing");
  });

  it("saves what was typed when it leaves the page", () => {
    const onSave = vi.fn();
    const { unmount } = render(<AutoSaveField label="f" value="" onSave={onSave} />);
    fireEvent.change(screen.getByRole("textbox", { name: "f" }), { target: { value: "草稿" } });
    unmount();
    expect(onSave).toHaveBeenCalledWith("草稿");
  });
});

describe("API key field", () => {
  it("shows a saved key by its last four, replaces and clears it", () => {
    const onSave = vi.fn();
    render(<ApiKeyField hasKey keyHint="wxyz" label="OpenAI API 密钥" onSave={onSave} />);
    expect(screen.getByLabelText("末四位 wxyz")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "更换" }));
    const input = screen.getByLabelText("OpenAI API 密钥");
    fireEvent.change(input, { target: { value: "  sk-new-key  " } });
    fireEvent.click(screen.getByRole("button", { name: "保存" }));
    expect(onSave).toHaveBeenLastCalledWith("sk-new-key");
    fireEvent.click(screen.getByRole("button", { name: "清除" }));
    expect(onSave).toHaveBeenLastCalledWith("");
  });

  it("cancels a replacement with Escape", () => {
    render(<ApiKeyField hasKey keyHint={null} label="k" onSave={() => {}} />);
    expect(screen.getByLabelText("已保存")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "更换" }));
    fireEvent.keyDown(screen.getByLabelText("k"), { key: "Escape" });
    expect(screen.getByLabelText("已保存")).toBeTruthy();
  });
});

describe("calendar settings", () => {
  function TodayEvents() {
    const events = useQuery(queries.calendarEvents(0, 86_400_000));
    return <div>{events.data?.length ?? "…"} 项日程</div>;
  }

  it("reading the calendars again reads the shown events again too", async () => {
    const server = fakeServer({
      "GET /permissions": () => ({ microphone: "granted", systemAudio: "granted", calendar: "granted" }),
      "GET /calendar/calendars": () => [],
      "GET /calendar/events": () => [],
    });
    await freshApi();
    const client = createQueryClient();
    const wrap = (children: ReactNode) => <QueryClientProvider client={client}>{children}</QueryClientProvider>;
    const settings = settingsWith({ calendar: { enabled: true, hiddenCalendarIds: [] } });
    client.setQueryData(queries.settings().queryKey, settings);
    render(wrap(<><TodayEvents /><CalendarSection settings={settings} /></>));
    await screen.findByText("0 项日程");
    const eventReads = () => server.calls.filter((c) => c.url.pathname.endsWith("/calendar/events")).length;
    const before = eventReads();
    fireEvent.click(await screen.findByRole("button", { name: "重新读取日历" }));
    await vi.waitFor(() => expect(eventReads()).toBe(before + 1));
    client.clear();
  });
});
