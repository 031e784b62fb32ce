// The conversation about one meeting, for the meeting page's side panel:
// only threads scoped to this meeting, the chosen or latest one shown.

import { useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { Link } from "../../router/link";
import { IconButton } from "../../components/button";
import { Icon } from "../../components/icons";
import { Menu, MenuItem } from "../../components/menu";
import { dayLabel } from "../../lib/format";
import { queries } from "../../state/queries";
import type { ModelChoice } from "../../api/types";
import { ModelGuide } from "../settings/pickers";
import { shownModel, useAsk, useAskReady } from "./state";
import type { CiteTarget } from "./answer-body";
import { Composer } from "./composer";
import { Conversation } from "./conversation";
import { AskModelPickers } from "./pickers";

export interface AskPanelProps {
  meetingId: string;
  /** Where a citation of this meeting leads (the meeting page plays it). */
  onCite: (target: CiteTarget) => void;
  onClose?: () => void;
}

export function AskPanel({ meetingId, onCite, onClose }: AskPanelProps) {
  const { ready, loading, settings } = useAskReady();
  const [picked, setPicked] = useState<ModelChoice | null>(null);
  const threads = useQuery(queries.askThreads());
  const mine = (threads.data ?? []).filter((t) => t.scope.type === "meeting" && t.scope.meetingId === meetingId);
  const [chosen, setChosen] = useState<string | null | undefined>(undefined);
  const current = chosen === null ? undefined : mine.find((t) => t.id === chosen) ?? (chosen === undefined ? mine[0] : undefined);
  const scope = { type: "meeting" as const, meetingId };
  const start = useAsk({ threadId: null, scope, draftKey: `meeting:${meetingId}`, model: picked, onStarted: (t) => setChosen(t.id) });

  let body: React.ReactNode = null;
  if (loading) body = null;
  else if (!ready) body = <ModelGuide />;
  else if (threads.isPending) body = null;
  else if (current)
    body = <Conversation key={current.id} threadId={current.id} scope={scope} compact onCite={onCite} onForked={(id) => setChosen(id)} />;
  else
    body = (
      <div className="ask-panel-start">
        <Composer
          draftKey={`meeting:${meetingId}`}
          label="开始对话"
          placeholder="开始对话"
          minRows={2}
          pending={start.pending}
          onSubmit={(text) => start.ask(text)}
          trailing={<AskModelPickers value={shownModel(picked, undefined, settings)} onChange={setPicked} effort={false} />}
        />
      </div>
    );
  return (
    <div
      className="ask-panel"
      onKeyDown={(e) => {
        if (e.key === "Escape" && !e.defaultPrevented && onClose) {
          e.preventDefault();
          onClose();
        }
      }}
    >
      <div className="ask-panel-header">
        <h3 className="section-heading">就本场会议对话</h3>
        <div className="fill" />
        <IconButton label="新对话" size="small" onClick={() => setChosen(null)}>
          <Icon name="plus" size={14} />
        </IconButton>
        {current ? (
          <Link to={`/ask/${encodeURIComponent(current.id)}`} className="icon-link" aria-label="在对话页打开" title="在对话页打开">
            <Icon name="forward" size={14} />
          </Link>
        ) : null}
        {mine.length > 1 || (mine.length === 1 && !current) ? (
          <Menu label="历史对话" trigger={<Icon name="list" size={14} />}>
            {mine.slice(0, 12).map((t) => (
              <MenuItem key={t.id} onSelect={() => setChosen(t.id)} checked={t.id === current?.id}>
                {t.title} <span className="muted">{dayLabel(t.updatedAt)}</span>
              </MenuItem>
            ))}
          </Menu>
        ) : null}
        {onClose ? (
          <IconButton label="收起对话" size="small" onClick={onClose}>
            <Icon name="close" size={14} />
          </IconButton>
        ) : null}
      </div>
      {body}
    </div>
  );
}
