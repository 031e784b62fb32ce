// The section 外部 AI: which assistants reach the meeting archive through
// this program's MCP server, and which meetings they may read.

import { useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { Button, Spinner } from "../../components/button";
import { Dialog } from "../../components/dialog";
import { Icon } from "../../components/icons";
import { Select } from "../../components/menu";
import { toast } from "../../state/toasts";
import { errorMessage } from "../../api/client";
import type { McpClientState, Settings } from "../../api/types";
import { openUrl } from "../../lib/shell-wrappers";
import { queries } from "../../state/queries";
import { useMcpClientLink, useUpdateSettings } from "../../features/settings/mutations";
import { Group, ProviderLogo, Row } from "../../features/settings/controls";
import { clients, developmentBuild, linkLabels, statusLine, type ClientInfo } from "./mcp-config";

type Props = { settings: Settings };

function CopyBlock({ text }: { text: string }) {
  return (
    <div className="code-block">
      <pre className="selectable">{text}</pre>
      <Button
        variant="outline"
        className="sm copy"
        icon={<Icon name="copy" size={14} />}
        onClick={() =>
          navigator.clipboard.writeText(text).then(
            () => toast.success("已拷贝"),
            (e: unknown) => toast.error("拷贝失败", { description: e instanceof Error ? e.message : String(e) }),
          )
        }
      >
        拷贝
      </Button>
    </div>
  );
}

function ClientPanel({ client, entry, loading }: { client: ClientInfo; entry: McpClientState | undefined; loading: boolean }) {
  const app = useQuery(queries.app());
  const link = useMcpClientLink(client.managed ?? "claudeDesktop");
  const [failure, setFailure] = useState<string | null>(null);
  const [pressed, setPressed] = useState<"add" | "remove" | null>(null);
  const exe = app.data?.executable;
  if (!exe) return <Spinner />;
  const run = (connect: boolean) => {
    setPressed(connect ? "add" : "remove");
    setFailure(null);
    link.mutate(connect, {
      onSuccess: () => toast.success(connect ? `已接入 ${client.name}` : `已从 ${client.name} 移除`),
      onError: (e) => setFailure(`${connect ? "接入失败" : "移除失败"}：${errorMessage(e)}`),
      onSettled: () => setPressed(null),
    });
  };
  const managed = client.managed !== undefined;
  const status = entry ? statusLine(entry.link, client.name, entry.command, entry.error) : undefined;
  const installedManaged = managed && entry !== undefined && entry.link !== "missing";
  const showManual = !installedManaged || entry?.link === "unknown" || failure !== null;
  return (
    <div className="mcp-panel">
      {managed ? (
        <div className="mcp-status">
          <span className={`small ${status ? `tone-${status.tone}` : "muted"}`}>{loading || !status ? "正在检测" : status.text}</span>
          <span className="settings-buttons">
            {entry && (entry.link === "disconnected" || entry.link === "unknown") ? (
              <Button variant="primary" className="sm" loading={pressed === "add"} disabled={link.isPending} onClick={() => run(true)}>
                接入
              </Button>
            ) : null}
            {entry?.link === "elsewhere" ? (
              <Button variant="primary" className="sm" loading={pressed === "add"} disabled={link.isPending} onClick={() => run(true)}>
                改为本机
              </Button>
            ) : null}
            {entry && (entry.link === "connected" || entry.link === "elsewhere") ? (
              <Button variant="outline" className="sm" loading={pressed === "remove"} disabled={link.isPending} onClick={() => run(false)}>
                移除
              </Button>
            ) : null}
          </span>
          {failure ? (
            <div className="field-error" role="alert">
              {failure}
            </div>
          ) : null}
        </div>
      ) : null}
      {client.link ? (
        <div className="mcp-block">
          <h4>一键安装</h4>
          <Button variant="outline" className="sm" onClick={() => void openUrl(client.link!(exe)).catch(() => undefined)}>
            在 {client.name} 中安装
          </Button>
          <div className="small muted">{client.name} 会请求确认</div>
        </div>
      ) : null}
      {showManual ? (
        <div className="mcp-block">
          <h4>{managed || client.link ? "手动配置" : "配置方法"}</h4>
          <div className="small muted">{client.steps}</div>
          <CopyBlock text={client.content(exe)} />
        </div>
      ) : null}
      <div className="mcp-block">
        <h4>使用</h4>
        <div className="small muted">{client.check}。之后在新会话中直接提问即可，例如「最近关于预算的会议有哪些结论」</div>
      </div>
    </div>
  );
}

function ClientsDialog({ open, onOpenChange, start, statuses, loading }: { open: boolean; onOpenChange: (o: boolean) => void; start: string | null; statuses: McpClientState[] | undefined; loading: boolean }) {
  const [chosen, setChosen] = useState<string | null>(start);
  const [picking] = useState(start === null);
  const client = clients.find((c) => c.id === chosen);
  const entryOf = (c: ClientInfo) => statuses?.find((s) => s.client === c.managed);
  return (
    <Dialog
      open={open}
      onOpenChange={onOpenChange}
      label={client ? client.name : "接入客户端"}
      title={
        client ? (
          <span className="title-with-logo">
            <ProviderLogo id={client.icon} />
            {client.name}
          </span>
        ) : (
          "接入客户端"
        )
      }
    >
      <p className="muted small">{client ? client.summary : "选择要查阅会议的 AI 助手"}</p>
      {!client ? (
        <div className="choice-grid" role="group" aria-label="客户端">
          {clients.map((c) => {
            const entry = entryOf(c);
            const label = entry ? linkLabels[entry.link] : undefined;
            return (
              <button key={c.id} type="button" className="choice" onClick={() => setChosen(c.id)}>
                <ProviderLogo id={c.icon} />
                <span className="choice-name">{c.name}</span>
                {label ? <span className={`small ${entry?.link === "missing" ? "muted" : "brand"}`}>{label}</span> : null}
              </button>
            );
          })}
        </div>
      ) : (
        <ClientPanel client={client} entry={entryOf(client)} loading={loading} />
      )}
      <div className="buttons">
        {client && picking ? (
          <Button variant="outline" onClick={() => setChosen(null)}>
            上一步
          </Button>
        ) : null}
        <Button variant="primary" onClick={() => onOpenChange(false)}>
          完成
        </Button>
      </div>
    </Dialog>
  );
}

export function McpSection({ settings }: Props) {
  const statuses = useQuery(queries.mcpClients());
  const app = useQuery(queries.app());
  const folders = useQuery(queries.folders());
  const update = useUpdateSettings();
  const [dialog, setDialog] = useState<{ start: string | null; key: number } | null>(null);
  const connected = (statuses.data ?? []).filter((s) => s.link === "connected" || s.link === "elsewhere");
  const scope = settings.mcp.scope;
  const folderId = scope.type === "folder" ? scope.folderId : null;
  const folderGone = folderId !== null && folders.data !== undefined && !folders.data.some((f) => f.id === folderId);
  const exe = app.data?.executable;
  return (
    <Group>
      <Row item="mcp.clients" description="接入后，可直接向 AI 助手询问会议内容。助手只能读取会议资料，读取的内容会发送至该助手使用的模型服务">
        {statuses.isPending ? (
          <div className="small muted">正在检测本机的客户端</div>
        ) : connected.length === 0 ? (
          <div className="dashed-note small muted">尚未接入。支持 Claude、Codex、Cursor 等 AI 助手</div>
        ) : (
          <div className="service-list">
            {connected.map((entry) => {
              const client = clients.find((c) => c.managed === entry.client)!;
              return (
                <button key={entry.client} type="button" className="service-item" onClick={() => setDialog({ start: client.id, key: Date.now() })}>
                  <ProviderLogo id={client.icon} />
                  <span className="service-name">{client.name}</span>
                  <span className={`small ${entry.link === "elsewhere" ? "warning" : "muted"}`}>{entry.link === "elsewhere" ? "已接入其他位置的 Kelvary" : "已接入"}</span>
                </button>
              );
            })}
          </div>
        )}
        <div className="import-line">
          <Button variant="outline" className="sm" icon={<Icon name="plus" size={14} />} onClick={() => setDialog({ start: null, key: Date.now() })}>
            接入客户端
          </Button>
        </div>
        {exe && developmentBuild(exe) ? (
          <div className="warning small">{`当前为开发版，接入登记的是 ${exe}，其内容随每次构建变化。删除该目录或改用安装版后须重新接入`}</div>
        ) : null}
      </Row>
      <Row
        item="mcp.scope"
        description="外部客户端只能查到这个范围内的会议，修改后立即生效"
        control={
          <Select
            label="可查阅的范围"
            value={folderGone ? "\u0000gone" : folderId ?? "all"}
            options={[
              ...(folderGone ? [{ value: "\u0000gone", label: "文件夹已删除" }] : []),
              { value: "all", label: "全部会议" },
              ...(folders.data ?? []).map((f) => ({ value: f.id, label: f.name })),
            ]}
            onChange={(v) => {
              if (v === "\u0000gone") return;
              update.mutate({ mcp: { scope: v === "all" ? { type: "all" } : { type: "folder", folderId: v } } });
            }}
          />
        }
      />
      {dialog ? <ClientsDialog key={dialog.key} open onOpenChange={(o) => !o && setDialog(null)} start={dialog.start} statuses={statuses.data} loading={statuses.isPending} /> : null}
    </Group>
  );
}
