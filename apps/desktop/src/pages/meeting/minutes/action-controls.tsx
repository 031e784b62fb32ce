// The owner and due-date controls of an action item, in the minutes and in
// the assistant's proposals.

import { useState } from "react";
import { DayPicker } from "react-day-picker";
import { zhCN } from "react-day-picker/locale";
import type { ActionItem } from "../../../api/types";
import { Icon } from "../../../components/icons";
import { Popover } from "../../../components/menu";
import { dueLabel, parseDay } from "../../../lib/format";
import { useToday } from "../../../lib/hooks";
import { SpeakerAvatar } from "../../../features/meetings/sentence";

export interface Person {
  name: string;
  index: number | null;
}

/** "YYYY-MM-DD" of a local date. */
export function localDay(d: Date): string {
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
}

/** The next Monday after `today`; on a Monday, the one a week later. */
export function nextMonday(today: Date): Date {
  const ahead = ((8 - today.getDay()) % 7) || 7;
  return new Date(today.getFullYear(), today.getMonth(), today.getDate() + ahead);
}

export function OwnerControl({ item, people, editable, onChange }: { item: ActionItem; people: Person[]; editable: boolean; onChange: (owner: string | null) => void }) {
  const [open, setOpen] = useState(false);
  const [text, setText] = useState("");
  if (!item.owner && !editable) return null;
  const person = people.find((p) => p.name === item.owner);
  const trigger = (
    <button type="button" className="action-chip" disabled={!editable} aria-label={item.owner ? `负责人：${item.owner}，点按修改` : "指定负责人"}>
      {item.owner ? <SpeakerAvatar index={person?.index ?? 7} name={item.owner} size={16} /> : <Icon name="user" size={13} />}
      <span>{item.owner ?? "负责人"}</span>
    </button>
  );
  if (!editable) return trigger;
  const matches = people.filter((p) => p.name.includes(text.trim()));
  return (
    <Popover
      open={open}
      onOpenChange={(next) => {
        setOpen(next);
        if (next) setText("");
      }}
      trigger={trigger}
      width={240}
    >
      <input
        className="text-input full"
        aria-label="负责人"
        placeholder="输入姓名，按回车确认"
        value={text}
        autoFocus
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && !e.nativeEvent.isComposing && text.trim() !== "") {
            onChange(text.trim());
            setOpen(false);
          }
        }}
      />
      <div className="people">
        {matches.map((p) => (
          <button
            key={p.name}
            type="button"
            className="menu-item"
            onClick={() => {
              onChange(p.name);
              setOpen(false);
            }}
          >
            <SpeakerAvatar index={p.index ?? 7} name={p.name} size={16} />
            <span className="menu-label">{p.name}</span>
          </button>
        ))}
        {item.owner ? (
          <button
            type="button"
            className="menu-item"
            onClick={() => {
              onChange(null);
              setOpen(false);
            }}
          >
            <span className="menu-label">清除负责人</span>
          </button>
        ) : null}
      </div>
    </Popover>
  );
}

export function DueControl({ item, editable, onChange }: { item: ActionItem; editable: boolean; onChange: (due: string | null) => void }) {
  const today = useToday();
  const [open, setOpen] = useState(false);
  if (!item.due && !editable) return null;
  const due = item.due ? dueLabel(item.due, today) : null;
  const tone = due?.overdue && !item.done ? " warning" : item.done || !due ? " dim" : "";
  const trigger = (
    <button type="button" className={`action-chip${tone}`} disabled={!editable} aria-label={due ? `截止日期：${due.label}，点按修改` : "设置截止日期"}>
      <Icon name="calendar" size={13} />
      <span>{due?.label ?? "日期"}</span>
    </button>
  );
  if (!editable) return trigger;
  const choose = (d: Date | null) => {
    onChange(d ? localDay(d) : null);
    setOpen(false);
  };
  const todayDate = new Date(today);
  const selected = item.due ? parseDay(item.due) : undefined;
  return (
    <Popover open={open} onOpenChange={setOpen} trigger={trigger}>
      <div aria-label="选择截止日期" role="group">
        <DayPicker
          mode="single"
          locale={zhCN}
          weekStartsOn={1}
          selected={selected}
          defaultMonth={selected ?? todayDate}
          onSelect={(d) => d && choose(d)}
          modifiers={{ today: todayDate }}
        />
      </div>
      <div className="quick-days">
        <button type="button" className="btn btn-outline sm" onClick={() => choose(todayDate)}>
          今天
        </button>
        <button type="button" className="btn btn-outline sm" onClick={() => choose(new Date(todayDate.getFullYear(), todayDate.getMonth(), todayDate.getDate() + 1))}>
          明天
        </button>
        <button type="button" className="btn btn-outline sm" onClick={() => choose(nextMonday(todayDate))}>
          下周一
        </button>
        {item.due ? (
          <button type="button" className="btn btn-ghost sm" onClick={() => choose(null)}>
            清除日期
          </button>
        ) : null}
      </div>
    </Popover>
  );
}
