// The ask pages: the frame with its history of conversations, the page that
// starts a new conversation (/ask, optionally scoped by ?folder= or
// ?meeting=, or started with ?q=), and one conversation (/ask/$threadId).

import { Fragment, useEffect, useMemo, useRef, useState } from "react";
import type { ReactNode } from "react";
import { useQuery } from "@tanstack/react-query";
import type { AskScope, AskThread, ModelChoice } from "../api/types";
import { Button, IconButton } from "../components/button";
import { ConfirmDialog } from "../components/dialog";
import { Icon } from "../components/icons";
import { ContextMenu, Menu, MenuItem } from "../components/menu";
import { EmptyState, PageHeader } from "../components/page";
import { PanelToggle, SidePanel } from "../components/side-panel";
import { calendarDaysBetween, formatTime } from "../lib/format";
import { useNavigate, useRouter, useRouterState } from "../router/router";
import { queries } from "../state/queries";
import { shellLayoutStore, useShellLayout } from "../state/stores";
import { ModelGuide } from "../features/settings/pickers";
import { historyGroup, scopeLabel, visibleThreads } from "../features/ask/logic";
import { getDraft, setDraft, shownModel, useAsk, useAskReady, useDeleteThread } from "../features/ask/state";
import type { CiteTarget } from "../features/ask/answer-body";
import { Composer } from "../features/ask/composer";
import { Conversation } from "../features/ask/conversation";
import { AskModelPickers, ScopePicker } from "../features/ask/pickers";

import waveLogo from "../assets/kelvary-wave.webp";
import appIcon from "../../shell/icons/128x128.png";

export { AskPanel } from "../features/ask/panel";

function citeLink(t: CiteTarget): string {
  return `/meetings/${encodeURIComponent(t.meetingId)}?at=${t.startMs}`;
}

// ---- history --------------------------------------------------------------------------

function History({ openId, onDelete }: { openId?: string; onDelete: (t: AskThread) => void }) {
  const threads = useQuery(queries.askThreads());
  const meetings = useQuery(queries.meetings()).data;
  const folders = useQuery(queries.folders()).data;
  const navigate = useNavigate();
  const [filter, setFilter] = useState("");
  const [showAll, setShowAll] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  const { shown, hidden } = visibleThreads(threads.data ?? [], filter, showAll, openId);
  const active = useRef<HTMLAnchorElement>(null);
  useEffect(() => {
    active.current?.scrollIntoView({ block: "nearest" });
  }, [openId]);
  const now = Date.now();
  let lastGroup = "";
  return (
    <nav className="ask-history" aria-label="历史对话">
      <div className="ask-history-search">
        <input
          ref={input}
          placeholder="搜索对话"
          aria-label="搜索对话"
          value={filter}
          onChange={(e) => setFilter(e.target.value)}
          onKeyDown={(e) => {
            // Keys that end an input method's composition are the method's.
            if (e.nativeEvent.isComposing) return;
            if (e.key === "Escape" && filter) {
              e.preventDefault();
              setFilter("");
            } else if (e.key === "Enter" && filter.trim() && shown[0]) navigate(`/ask/${encodeURIComponent(shown[0].id)}`);
          }}
        />
        {filter ? (
          <IconButton
            label="清除搜索"
            size="small"
            onClick={() => {
              setFilter("");
              input.current?.focus();
            }}
          >
            <Icon name="close" size={12} />
          </IconButton>
        ) : null}
      </div>
      {threads.isError && !threads.data ? (
        <Button variant="outline" onClick={() => void threads.refetch()}>
          重新加载对话
        </Button>
      ) : shown.length === 0 && !threads.isPending ? (
        <p className="muted ask-history-empty">{filter.trim() ? "无匹配对话" : "暂无历史对话"}</p>
      ) : null}
      <ul>
        {shown.map((t) => {
          const group = historyGroup(t.updatedAt, now);
          const heading = group !== lastGroup ? <li className="ask-history-group">{group}</li> : null;
          lastGroup = group;
          const days = calendarDaysBetween(t.updatedAt, now);
          const d = new Date(t.updatedAt);
          const time = days <= 1 ? formatTime(t.updatedAt) : `${d.getMonth() + 1}月${d.getDate()}日`;
          const menu = (
            <MenuItem destructive icon={<Icon name="trash" size={14} />} onSelect={() => onDelete(t)}>
              删除对话
            </MenuItem>
          );
          return (
            <Fragment key={t.id}>
              {heading}
              <li className={`ask-history-item${t.id === openId ? " active" : ""}`}>
                <ContextMenu menu={menu}>
                  <a ref={t.id === openId ? active : undefined} href={`#/ask/${encodeURIComponent(t.id)}`} aria-current={t.id === openId ? "page" : undefined}>
                    <span className="truncate-1">{t.title}</span>
                    <span className="ask-history-meta muted">
                      <Icon name={t.scope.type === "folder" ? "folder" : t.scope.type === "meeting" ? "quote" : "book"} size={12} />
                      <span className="truncate-1">{scopeLabel(t.scope, folders, meetings)}</span>
                      <span>{time}</span>
                    </span>
                  </a>
                </ContextMenu>
                <Menu label="更多" trigger={<Icon name="more" size={14} />}>
                  {menu}
                </Menu>
              </li>
            </Fragment>
          );
        })}
      </ul>
      {hidden > 0 ? (
        <Button variant="ghost" onClick={() => setShowAll(true)}>
          显示更早的 {hidden} 个对话
        </Button>
      ) : null}
    </nav>
  );
}

// ---- the frame ----------------------------------------------------------------------------

export function AskLayout({ thread, children }: { thread?: AskThread; children: ReactNode }) {
  const open = useShellLayout((s) => s.askHistoryOpen);
  const router = useRouter();
  const navigate = useNavigate();
  const remove = useDeleteThread();
  const [deleting, setDeleting] = useState<AskThread | null>(null);
  const confirm = () => {
    if (!deleting) return;
    const id = deleting.id;
    remove.mutate(id);
    setDeleting(null);
    if (thread?.id === id) router.navigate("/ask", { replace: true });
  };
  return (
    <div className="ask-frame">
      <PageHeader
        title="对话"
        meta={thread?.title}
        divider
        actions={
          <>
            {thread ? (
              <Button variant="ghost" icon={<Icon name="plus" size={14} />} onClick={() => navigate("/ask")}>
                新对话
              </Button>
            ) : null}
            {thread ? (
              <Menu label="更多" trigger={<Icon name="more" />}>
                <MenuItem destructive icon={<Icon name="trash" size={14} />} onSelect={() => setDeleting(thread)}>
                  删除对话
                </MenuItem>
              </Menu>
            ) : null}
            <PanelToggle side="right" open={open} name="历史对话" onToggle={() => shellLayoutStore.setState({ askHistoryOpen: !open })} />
          </>
        }
      />
      <div className="ask-body">
        <SidePanel name="history" label="历史对话" open={open} onOpenChange={(o) => shellLayoutStore.setState({ askHistoryOpen: o })} panel={<History openId={thread?.id} onDelete={setDeleting} />}>
          <div className="ask-main">{children}</div>
        </SidePanel>
      </div>
      <ConfirmDialog
        open={deleting !== null}
        onOpenChange={(o) => !o && setDeleting(null)}
        title="删除对话"
        description="这段对话中的所有消息都将删除，无法恢复。会议不受影响"
        confirmLabel="删除"
        destructive
        onConfirm={confirm}
      />
    </div>
  );
}

// ---- /ask ----------------------------------------------------------------------------------

function scopeFromSearch(search: Record<string, string | number>): AskScope {
  if (typeof search.meeting === "string") return { type: "meeting", meetingId: search.meeting };
  if (typeof search.folder === "string") return { type: "folder", folderId: search.folder };
  return { type: "all" };
}

export function AskPage() {
  const { match } = useRouterState();
  const router = useRouter();
  const navigate = useNavigate();
  const search = match?.search ?? {};
  const scope = scopeFromSearch(search);
  const { ready, loading, settings } = useAskReady();
  const [model, setModel] = useState<ModelChoice | null>(null);
  const meetings = useQuery(queries.meetings());
  const folders = useQuery(queries.folders());
  const { ask, pending } = useAsk({ threadId: null, scope, draftKey: "new", model, onStarted: (t) => navigate(`/ask/${encodeURIComponent(t.id)}`) });
  const setScope = (next: AskScope) => {
    const q = next.type === "meeting" ? `?meeting=${encodeURIComponent(next.meetingId)}` : next.type === "folder" ? `?folder=${encodeURIComponent(next.folderId)}` : "";
    router.navigate(`/ask${q}`, { replace: true });
  };
  // A question handed over in the address (?q=) goes into the draft and, with a model, is sent once.
  const handed = typeof search.q === "string" ? search.q : undefined;
  const sent = useRef<string | null>(null);
  useEffect(() => {
    if (handed === undefined || sent.current === handed || loading) return;
    sent.current = handed;
    setDraft("new", handed);
    if (ready) ask(getDraft("new"));
  }, [handed, ready, loading]); // eslint-disable-line react-hooks/exhaustive-deps

  const gone =
    (scope.type === "meeting" && meetings.data && !meetings.data.some((m) => m.id === scope.meetingId)) ||
    (scope.type === "folder" && folders.data && !folders.data.some((f) => f.id === scope.folderId));
  let body: ReactNode;
  if (loading) body = null;
  else if (!ready) body = <ModelGuide />;
  else if (meetings.data && folders.data && !meetings.data.some((m) => m.hasTranscript))
    body = (
      <EmptyState
        icon={<Icon name="chat" size={28} />}
        title="暂无可对话的会议"
        description="会议转写完成后可在此对话"
        actions={
          <Button variant="outline" onClick={() => navigate("/")}>
            前往会议列表
          </Button>
        }
      />
    );
  else
    body = (
      <div className="ask-start">
        <picture className="ask-logo">
          <source media="(prefers-reduced-motion: no-preference)" srcSet={waveLogo} type="image/webp" />
          <img src={appIcon} alt="Kelvary" width={72} height={72} />
        </picture>
        <h2>想聊哪个会议？</h2>
        <Composer
          draftKey="new"
          layoutId="ask-composer"
          label="开始对话"
          placeholder={gone ? "范围已失效" : "输入会议相关的问题"}
          minRows={2}
          pending={pending}
          onSubmit={(text) => ask(text)}
          leading={<ScopePicker scope={scope} onChange={setScope} />}
          trailing={<AskModelPickers value={shownModel(model, undefined, settings)} onChange={setModel} />}
        />
      </div>
    );
  return <AskLayout>{body}</AskLayout>;
}

// ---- /ask/$threadId ---------------------------------------------------------------------------

export function ThreadPage() {
  const { match } = useRouterState();
  const threadId = String(match?.params.threadId ?? "");
  return <ThreadView key={threadId} threadId={threadId} />;
}

function ThreadView({ threadId }: { threadId: string }) {
  const threads = useQuery(queries.askThreads());
  const navigate = useNavigate();
  const thread = useMemo(() => threads.data?.find((t) => t.id === threadId), [threads.data, threadId]);
  const [picked, setPicked] = useState<AskScope | null>(null);
  const scope = picked ?? thread?.scope ?? { type: "all" };
  if (threads.data && !thread)
    return (
      <AskLayout>
        <EmptyState
          title="对话不存在"
          description="对话可能已被删除"
          actions={
            <Button variant="outline" onClick={() => navigate("/ask")}>
              返回
            </Button>
          }
        />
      </AskLayout>
    );
  return (
    <AskLayout thread={thread}>
      <Conversation
        threadId={threadId}
        scope={scope}
        onCite={(t) => navigate(citeLink(t))}
        onForked={(id) => navigate(`/ask/${encodeURIComponent(id)}`)}
        leading={<ScopePicker scope={scope} onChange={setPicked} />}
      />
    </AskLayout>
  );
}
