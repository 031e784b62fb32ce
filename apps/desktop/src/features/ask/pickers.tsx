// What a question is asked with: the model (and effort) and the scope
// (all meetings, a folder or one meeting).

import { useState } from "react";
import type { ReactNode } from "react";
import { useQuery } from "@tanstack/react-query";
import type { AskScope, ModelChoice } from "../../api/types";
import { Icon } from "../../components/icons";
import { Popover } from "../../components/menu";
import { queries } from "../../state/queries";
import { scopeLabel } from "./logic";
import { EffortPicker, ModelPicker } from "../settings/pickers";

/** The composer's model choice; `effort` adds the effort picker beside the model. */
export function AskModelPickers({ value, onChange, effort = true }: { value: ModelChoice | null; onChange: (choice: ModelChoice) => void; effort?: boolean }) {
  return (
    <span className="ask-models">
      <ModelPicker label="对话使用的模型" value={value} onChange={onChange} />
      {effort ? <EffortPicker value={value} onChange={onChange} /> : null}
    </span>
  );
}


export function ScopePicker({ scope, onChange }: { scope: AskScope; onChange: (scope: AskScope) => void }) {
  const meetings = useQuery(queries.meetings()).data;
  const folders = useQuery(queries.folders()).data;
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const label = scopeLabel(scope, folders, meetings);
  const f = search.trim().toLowerCase();
  const match = (s: string) => !f || s.toLowerCase().includes(f);
  const asked = (meetings ?? []).filter((m) => m.hasTranscript);
  const shownMeetings = f ? asked.filter((m) => match(m.title || "未命名会议")) : asked.slice(0, 6);
  const shownFolders = (folders ?? []).filter((x) => match(x.name));
  const choose = (next: AskScope) => {
    setOpen(false);
    onChange(next);
  };
  const same = (a: AskScope) => JSON.stringify(a) === JSON.stringify(scope);
  const entry = (key: string, next: AskScope, icon: ReactNode, text: string, right?: string) => (
    <button key={key} type="button" className="scope-entry" role="option" aria-selected={same(next)} onClick={() => choose(next)}>
      {icon}
      <span className="scope-entry-text">{text}</span>
      {right ? <span className="muted">{right}</span> : null}
      {same(next) ? <Icon name="check" size={14} /> : null}
    </button>
  );
  const none = !match("所有会议") && shownFolders.length === 0 && shownMeetings.length === 0;
  return (
    <Popover
      open={open}
      onOpenChange={(o) => {
        setOpen(o);
        if (o) setSearch("");
      }}
      label="选择对话范围"
      width={300}
      trigger={
        <button type="button" className="scope-button" aria-label={`对话范围：${label}`}>
          <Icon name={scope.type === "folder" ? "folder" : scope.type === "meeting" ? "quote" : "book"} size={14} />
          <span>{label}</span>
        </button>
      }
    >
      <div className="scope-picker" role="listbox" aria-label="选择对话范围">
        <input className="scope-search" placeholder="搜索文件夹或会议" aria-label="搜索文件夹或会议" value={search} onChange={(e) => setSearch(e.target.value)} />
        {match("所有会议") ? entry("all", { type: "all" }, <Icon name="book" size={14} />, "所有会议") : null}
        {shownFolders.length > 0 ? <div className="scope-group">文件夹</div> : null}
        {shownFolders.map((x) => entry(`f-${x.id}`, { type: "folder", folderId: x.id }, <Icon name="folder" size={14} style={{ color: `var(--${x.color}-ink, currentColor)` }} />, x.name))}
        {shownMeetings.length > 0 ? <div className="scope-group">{f ? "会议" : "最近会议"}</div> : null}
        {shownMeetings.map((m) =>
          entry(`m-${m.id}`, { type: "meeting", meetingId: m.id }, <Icon name="quote" size={14} />, m.title || "未命名会议", `${new Date(m.startedAt).getMonth() + 1}月${new Date(m.startedAt).getDate()}日`),
        )}
        {none ? <p className="muted scope-empty">无匹配的文件夹或会议</p> : null}
      </div>
    </Popover>
  );
}
