// The frame around every page of the main window: sidebar, title-bar
// controls, the main area and the global dialogs.

import { lazy, Suspense, useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { createPortal, flushSync } from "react-dom";
import { useStore } from "zustand";
import { Icon } from "../components/icons";
import { IconButton } from "../components/button";
import { PanelToggle, SidePanel, panelLimits } from "../components/side-panel";
import { navMemory } from "../router/memory";
import { useRouter, useRouterState } from "../router/router";
import { splitLocation, transitionKey } from "../router/routes";
import { closeSearch, openSearch, searchDialogStore, searchOriginElement, shellLayoutStore, useShellLayout } from "../state/stores";
import { focusPage, takeOwedPageFocus } from "../components/modal";
import { Sidebar } from "./sidebar";
import "./search-dialog.css";
import { useHotkey } from "../features/shortcuts/hotkeys";
import { ArchiveDnd } from "../features/folders/dnd";
import { FolderDialog } from "../features/folders/folders";
import { DropOverlay } from "../features/recording/drop-overlay";
import { useImportPicker } from "../features/recording/import";
import { PermissionDialog } from "../features/recording/new-meeting";
import { useNewMeetingTrigger } from "../features/recording/start";
import { RecordingWatcher } from "../features/recording/recording-watcher";

const loadSearch = () => import("./search-dialog");
const SearchDialog = lazy(loadSearch);

function SearchMount() {
  const openedBy = useStore(searchDialogStore, (s) => s.openedBy);
  const [mounted, setMounted] = useState(false);
  useEffect(() => {
    const id = setTimeout(() => void loadSearch().catch(() => undefined), 1500);
    return () => clearTimeout(id);
  }, []);
  useEffect(() => {
    if (openedBy !== null) setMounted(true);
  }, [openedBy]);
  useHotkey(
    "mod+k",
    () => {
      if (searchDialogStore.getState().openedBy !== null) closeSearch();
      // Drawn before this key event ends, so that the next key already finds the input.
      else flushSync(() => openSearch("shortcut"));
    },
    { shortcut: "search", inModal: true },
  );
  const importer = useImportPicker();
  return (
    <>
      {mounted || openedBy !== null ? (
        <Suspense fallback={openedBy !== null ? <SearchStandIn /> : null}>
          <SearchDialog open={openedBy !== null} onImport={() => void importer.pick()} />
        </Suspense>
      ) : null}
      {importer.element}
    </>
  );
}

/** The dialog's input while its code loads: what is typed there is kept for it. */
function SearchStandIn() {
  const input = useRef<HTMLInputElement | null>(null);
  useLayoutEffect(() => {
    input.current?.focus();
    return () => {
      if (searchDialogStore.getState().openedBy === null) searchOriginElement()?.focus({ preventScroll: true });
    };
  }, []);
  return createPortal(
    <div className="backdrop search-backdrop" onPointerDown={(e) => e.target === e.currentTarget && closeSearch()}>
      <div role="dialog" aria-modal="true" aria-label="搜索" data-modal="" className="search-dialog">
        <div className="search-input-row">
          <Icon name="search" size={16} />
          <input
            ref={input}
            aria-label="搜索"
            placeholder="搜索会议、原话、纪要和笔记"
            spellCheck={false}
            onChange={(e) => searchDialogStore.setState({ typed: e.target.value })}
            onKeyDown={(e) => e.key === "Escape" && closeSearch()}
          />
        </div>
      </div>
    </div>,
    document.body,
  );
}

const peekDelay = 150;
const peekLeaveDelay = 300;

function usePeek(collapsed: boolean) {
  const [peeking, setPeeking] = useState(false);
  const enterTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const leaveTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const card = useRef<HTMLDivElement | null>(null);
  const inside = useRef({ card: false, controls: false });

  const end = useCallback(() => {
    clearTimeout(enterTimer.current);
    clearTimeout(leaveTimer.current);
    inside.current = { card: false, controls: false };
    setPeeking(false);
  }, []);
  useEffect(() => {
    if (!collapsed) end();
  }, [collapsed, end]);
  useEffect(() => end, [end]);
  useEffect(() => {
    if (!peeking) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") end();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [peeking, end]);

  const scheduleLeave = () => {
    clearTimeout(leaveTimer.current);
    const check = () => {
      if (inside.current.card || inside.current.controls) return;
      // A menu or popover opened from the card keeps it open.
      if (card.current?.querySelector('[aria-expanded="true"]')) {
        leaveTimer.current = setTimeout(check, peekLeaveDelay);
        return;
      }
      setPeeking(false);
    };
    leaveTimer.current = setTimeout(check, peekLeaveDelay);
  };

  return {
    peeking,
    card,
    end,
    /** Pointing at the toggle or the handle. */
    pointAt(event: React.PointerEvent) {
      if (!collapsed || event.buttons !== 0) return;
      clearTimeout(enterTimer.current);
      enterTimer.current = setTimeout(() => setPeeking(true), peekDelay);
    },
    leaveTrigger() {
      clearTimeout(enterTimer.current);
      if (peeking) scheduleLeave();
    },
    cardEnter() {
      inside.current.card = true;
      clearTimeout(leaveTimer.current);
    },
    cardLeave() {
      inside.current.card = false;
      scheduleLeave();
    },
    controlsEnter() {
      inside.current.controls = true;
      clearTimeout(leaveTimer.current);
    },
    controlsLeave() {
      inside.current.controls = false;
      if (peeking) scheduleLeave();
    },
  };
}

export function AppFrame({ children }: { children: ReactNode }) {
  const router = useRouter();
  const { location, index, match } = useRouterState();
  const collapsed = useShellLayout((s) => s.sidebarCollapsed);
  const sidebarWidth = useShellLayout((s) => s.panelWidths.sidebar) ?? panelLimits.sidebar.initial;
  const peek = usePeek(collapsed);

  const setCollapsed = useCallback(
    (value: boolean) => {
      shellLayoutStore.setState({ sidebarCollapsed: value });
      peek.end();
    },
    [peek],
  );

  const newMeeting = useNewMeetingTrigger();
  useHotkey("mod+n", () => newMeeting(match?.id === "folder" ? match.params.folderId : null), { shortcut: "record" });
  useHotkey("mod+comma", () => router.navigate("/settings"), { shortcut: "settings" });

  const path = splitLocation(location).path;
  // A new page takes the focus (its heading, else the main region) unless it
  // placed it itself; back and forward keep it for the next press.
  const pageKey = transitionKey(path);
  const shownPage = useRef(pageKey);
  useEffect(() => {
    const owed = takeOwedPageFocus();
    if (shownPage.current === pageKey && !owed) return;
    shownPage.current = pageKey;
    const active = document.activeElement;
    if (active && active !== document.body && (active.closest("main, [data-modal], .titlebar-controls"))) return;
    focusPage();
  }, [pageKey]);
  const sidebar = <Sidebar />;
  return (
    <ArchiveDnd>
    <div className="frame" data-sidebar={collapsed ? "collapsed" : "open"}>
      {/* First in the document: the title bar comes first in Tab order. */}
      <div className="titlebar-controls" data-kelvary-drag-region="deep" onPointerEnter={peek.controlsEnter} onPointerLeave={peek.controlsLeave}>
        <span onPointerEnter={peek.pointAt} onPointerLeave={peek.leaveTrigger}>
          <PanelToggle side="left" open={!collapsed} name="侧边栏" tooltip={!peek.peeking} onToggle={() => setCollapsed(!collapsed)} />
        </span>
        <IconButton label="搜索" onClick={() => openSearch("button")}>
          <Icon name="search" />
        </IconButton>
        <IconButton label="后退" disabled={index === 0} onClick={() => router.back()}>
          <Icon name="back" />
        </IconButton>
        <IconButton label="前进" disabled={navMemory.forwardSteps === 0} onClick={() => router.forward()}>
          <Icon name="forward" />
        </IconButton>
      </div>
      <SidePanel
        name="sidebar"
        label="侧边栏"
        open={!collapsed}
        onOpenChange={(open) => setCollapsed(!open)}
        panel={sidebar}
        onHandlePointerDown={() => peek.end()}
        handleProps={{ onPointerEnter: peek.pointAt, onPointerLeave: peek.leaveTrigger }}
        panelProps={{ "aria-label": "侧边栏" } as React.HTMLAttributes<HTMLDivElement>}
      >
        <main className="main-card">
          <div className="page-fade" key={pageKey}>
            {children}
          </div>
        </main>
      </SidePanel>
      {collapsed && peek.peeking ? (
        <div
          ref={peek.card}
          className="peek-card"
          style={{ width: sidebarWidth }}
          onPointerEnter={peek.cardEnter}
          onPointerLeave={peek.cardLeave}
        >
          {sidebar}
        </div>
      ) : null}
      <SearchMount />
      <FolderDialog />
      <PermissionDialog />
      <DropOverlay />
      <RecordingWatcher />
    </div>
    </ArchiveDnd>
  );
}
