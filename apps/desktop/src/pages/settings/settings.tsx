// The settings screen: a navigation column with search beside one section.

import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { useQuery } from "@tanstack/react-query";
import { Button, Skeleton } from "../../components/button";
import { PageHeader } from "../../components/page";
import { errorMessage } from "../../api/client";
import { Link } from "../../router/link";
import { useNavigate, useRouterState } from "../../router/router";
import type { SettingsSection } from "../../router/routes";
import { queries } from "../../state/queries";
import { rowlessItems, searchCatalog, sectionLabel, sections } from "../../features/settings/catalog";
import { HighlightContext } from "../../features/settings/highlight";
import { LlmSection } from "./llm";
import { McpSection } from "./mcp";
import { AboutSection, CalendarSection, ExportSection, GeneralSection, MinutesSection, RecordingSection } from "./sections";
import { SpeechSection } from "../../features/settings/speech";
import { updateStore } from "./update";
import "../../features/settings/settings.css";

const sectionViews = {
  llm: LlmSection,
  speech: SpeechSection,
  recording: RecordingSection,
  minutes: MinutesSection,
  calendar: CalendarSection,
  export: ExportSection,
  mcp: McpSection,
  general: GeneralSection,
  about: AboutSection,
} satisfies Record<SettingsSection, unknown>;

const itemLink = (section: string, item?: string) => `/settings/${section}${item ? `?item=${encodeURIComponent(item)}` : ""}`;

function Navigation({ section }: { section: SettingsSection }) {
  const [query, setQuery] = useState("");
  const navigate = useNavigate();
  const results = useMemo(() => searchCatalog(query), [query]);
  const update = useSyncExternalStore(updateStore.subscribe, updateStore.get);
  return (
    <nav className="settings-nav" aria-label="设置分区">
      <input
        className="text-input full"
        type="search"
        aria-label="搜索设置"
        placeholder="搜索设置"
        value={query}
        spellCheck={false}
        onChange={(e) => setQuery(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Escape" && query !== "") {
            e.preventDefault();
            e.stopPropagation();
            setQuery("");
          } else if (e.key === "Enter" && !e.nativeEvent.isComposing && results[0]) {
            navigate(itemLink(results[0].section, results[0].id), { replace: true });
          }
        }}
      />
      {query.trim() !== "" ? (
        results.length === 0 ? (
          <div className="small muted settings-nav-empty">无匹配项</div>
        ) : (
          results.map((r) => (
            <Link key={r.id} className="nav-link settings-result" to={itemLink(r.section, r.id)} options={{ replace: true }} current={false}>
              <span className="truncate-1">{r.title}</span>
              <span className="small muted">{sectionLabel(r.section)}</span>
            </Link>
          ))
        )
      ) : (
        sections.map((s) => (
          <Link key={s.id} className="nav-link" to={itemLink(s.id)} options={{ replace: true }} current={s.id === section} aria-current={s.id === section ? "page" : undefined}>
            {s.label}
            {s.id === "about" && update.state === "ready" ? <span className="update-dot" aria-label="新版本已下载" role="img" /> : null}
          </Link>
        ))
      )}
    </nav>
  );
}

export default function SettingsPage() {
  const { match } = useRouterState();
  const section = (match?.params.shownSection ?? "llm") as SettingsSection;
  const item = typeof match?.search.item === "string" ? match.search.item : undefined;
  const settings = useQuery(queries.settings());
  const content = useRef<HTMLDivElement | null>(null);
  const [token, setToken] = useState(0);
  useEffect(() => setToken((t) => t + 1), [item, section]);
  useEffect(() => {
    if (!item) content.current?.scrollTo?.({ top: 0 });
  }, [section, item]);
  const View = sectionViews[section];
  const highlighted = item && !rowlessItems.has(item) ? item : undefined;
  return (
    <div className="settings-page">
      <PageHeader title="设置" />
      <div className="settings-layout">
        <Navigation section={section} />
        <div className="settings-content" ref={content}>
          <h2 className="sr-only">{sectionLabel(section)}</h2>
          {settings.isPending ? (
            <Skeleton lines={6} />
          ) : settings.isError ? (
            <div className="settings-failed">
              <div>设置加载失败</div>
              <div className="small muted">{errorMessage(settings.error)}</div>
              <Button variant="outline" onClick={() => void settings.refetch()}>
                重试
              </Button>
            </div>
          ) : (
            <HighlightContext.Provider value={{ item: highlighted, token }}>
              <View key={section} settings={settings.data} />
            </HighlightContext.Provider>
          )}
        </div>
      </div>
    </div>
  );
}
