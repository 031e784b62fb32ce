// The user's open action items beside the archive: grouped against this
// week, ticked in place (ticked entries keep their place while the server
// list changes under them), and tidied several at a time.

import { useMemo, useState } from "react";
import type { MeetingAction } from "../../api/types";
import { Button } from "../../components/button";
import { ConfirmDialog } from "../../components/dialog";
import { Icon } from "../../components/icons";
import { dueLabel } from "../../lib/format";
import { useToday } from "../../lib/hooks";
import { Link } from "../../router/link";
import { useBatchActions, useUpdateAction } from "../../features/meetings/action-mutations";
import { groupTodos, todoGroupLabels, todoKey, workingList } from "./listing";
import { untitled } from "../../features/meetings/meeting-row";

export function TodoPanel({ entries }: { entries: MeetingAction[] }) {
  const today = useToday();
  const update = useUpdateAction();
  const batch = useBatchActions();
  const [frozen, setFrozen] = useState<MeetingAction[] | null>(null);
  const [ticked, setTicked] = useState<Map<string, boolean>>(new Map());
  const [laterOpen, setLaterOpen] = useState(false);
  const [sorting, setSorting] = useState(false);
  const [picks, setPicks] = useState<Set<string>>(new Set());
  const [confirming, setConfirming] = useState(false);

  const working = useMemo(() => workingList(entries, frozen, ticked), [entries, frozen, ticked]);
  const groups = useMemo(() => groupTodos(working, today), [working, today]);
  const open = working.filter((e) => !e.item.done);
  const collapseLater = !sorting && groups.some((g) => g.id === "overdue" || g.id === "week");

  const tick = (entry: MeetingAction) => {
    if (frozen === null) setFrozen(working);
    const done = !entry.item.done;
    setTicked((m) => new Map(m).set(todoKey(entry), done));
    update.mutate({ meetingId: entry.meetingId, actionId: entry.item.id, patch: { done } });
  };
  const togglePick = (key: string) =>
    setPicks((p) => {
      const next = new Set(p);
      if (next.has(key)) next.delete(key);
      else next.add(key);
      return next;
    });
  const leaveSorting = () => {
    setSorting(false);
    setPicks(new Set());
  };
  const pickedIds = working.filter((e) => picks.has(todoKey(e))).map((e) => e.item.id);
  const runBatch = (op: "done" | "delete") => {
    batch.mutate({ ids: pickedIds, op });
    leaveSorting();
  };

  return (
    <section className="todo-panel" aria-label="待办">
      <div className="todo-head">
        <h3 className="section-heading">
          待办{open.length > 0 ? <span className="muted tabular"> {open.length}</span> : null}
        </h3>
        {sorting ? (
          <Button variant="ghost" className="sm" onClick={leaveSorting}>
            完成
          </Button>
        ) : open.length > 0 ? (
          <Button variant="ghost" className="sm" onClick={() => setSorting(true)}>
            整理
          </Button>
        ) : null}
      </div>
      {sorting ? (
        <div className="todo-sortbar">
          <span>{picks.size > 0 ? `已选 ${pickedIds.length} 项` : "选择要处理的待办"}</span>
          <Button variant="outline" className="sm" disabled={pickedIds.length === 0} onClick={() => runBatch("done")}>
            标为完成
          </Button>
          <Button variant="outline" className="sm" disabled={pickedIds.length === 0} onClick={() => setConfirming(true)}>
            删除
          </Button>
        </div>
      ) : null}
      {working.length === 0 ? <p className="muted todo-empty">暂无本人负责的待办</p> : null}
      {groups.map((group) => {
        const openHere = group.entries.filter((e) => !e.item.done);
        const allPicked = openHere.length > 0 && openHere.every((e) => picks.has(todoKey(e)));
        const collapsed = group.id === "later" && collapseLater && !laterOpen;
        return (
          <div key={group.id} className="todo-group">
            <div className={`todo-group-head${group.id === "overdue" ? " warning" : ""}`}>
              {group.id === "later" && collapseLater ? (
                <button type="button" className="link-button" aria-expanded={laterOpen} onClick={() => setLaterOpen((o) => !o)}>
                  以后 {group.entries.length} 项
                  <Icon name="chevron" size={12} className={laterOpen ? "turned" : undefined} />
                </button>
              ) : (
                <span>{todoGroupLabels[group.id]}</span>
              )}
              {sorting && openHere.length > 0 ? (
                <button
                  type="button"
                  className="link-button"
                  onClick={() =>
                    setPicks((p) => {
                      const next = new Set(p);
                      for (const e of openHere) {
                        if (allPicked) next.delete(todoKey(e));
                        else next.add(todoKey(e));
                      }
                      return next;
                    })
                  }
                >
                  {allPicked ? "取消全选" : "全选"}
                </button>
              ) : null}
            </div>
            {collapsed
              ? null
              : group.entries.map((entry) => {
                  const key = todoKey(entry);
                  const { item } = entry;
                  const due = item.due ? dueLabel(item.due, today) : null;
                  return (
                    <div key={key} className={`todo-entry${item.done ? " done" : ""}`}>
                      {sorting && !item.done ? (
                        <input type="checkbox" aria-label={`选择：${item.text}`} checked={picks.has(key)} onChange={() => togglePick(key)} />
                      ) : (
                        <input
                          type="checkbox"
                          className="round"
                          aria-label={`${item.done ? "标为未完成" : "标为完成"}：${item.text}`}
                          checked={item.done}
                          disabled={sorting}
                          onChange={() => tick(entry)}
                        />
                      )}
                      <div className="todo-body">
                        <span className="todo-text">{item.text}</span>
                        <span className="todo-meta">
                          {due ? <span className={due.overdue && !item.done ? "warning" : undefined}>{due.label} · </span> : null}
                          <Link to={`/meetings/${encodeURIComponent(entry.meetingId)}`}>{entry.meetingTitle || untitled}</Link>
                        </span>
                      </div>
                    </div>
                  );
                })}
          </div>
        );
      })}
      <ConfirmDialog
        open={confirming}
        onOpenChange={setConfirming}
        title={`删除 ${pickedIds.length} 项待办？`}
        description="会议纪要中的这些待办也会一并删除，无法撤销。"
        confirmLabel="删除"
        destructive
        onConfirm={() => {
          setConfirming(false);
          runBatch("delete");
        }}
      />
    </section>
  );
}
