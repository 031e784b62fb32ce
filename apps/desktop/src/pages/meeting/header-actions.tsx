// The meeting page's header actions: the conversation about the meeting,
// export, the source beside the minutes, moving to the trash, and the right
// panel's toggle.

import type { MouseEvent } from "react";
import type { MeetingSummary } from "../../api/types";
import { Button } from "../../components/button";
import { Icon } from "../../components/icons";
import { Menu, MenuItem, MenuSeparator } from "../../components/menu";
import { PanelToggle } from "../../components/side-panel";
import { toast } from "../../state/toasts";
import { useRestoreMeeting, useTrashMeeting } from "../../features/meetings/mutations";
import { useRouter } from "../../router/router";
import { shellLayoutStore } from "../../state/stores";
import type { DialogKind } from "./minutes/tab";
import type { Tab } from "./tabs";

interface HeaderActionsProps {
  meeting: MeetingSummary;
  tab: Tab;
  asking: boolean;
  onToggleAsk: (e: MouseEvent<HTMLButtonElement>) => void;
  sourceOpen: boolean;
  showSource: () => void;
  inspectorOpen: boolean;
  toggleInspector: () => void;
  openDialog: (kind: DialogKind) => void;
}

export function HeaderActions({ meeting, tab, asking, onToggleAsk, sourceOpen, showSource, inspectorOpen, toggleInspector, openDialog }: HeaderActionsProps) {
  const router = useRouter();
  const trash = useTrashMeeting();
  const restore = useRestoreMeeting();
  const id = meeting.id;
  const trashMeeting = () => {
    trash.mutate({ meetingId: id });
    router.navigate("/");
    toast.success("已移到回收站", { action: { label: "撤销", run: () => restore.mutate({ meetingId: id }) } });
  };
  return (
    <>
      {meeting.hasTranscript ? (
        <Button
          variant="ghost"
          className="soft"
          aria-pressed={asking}
          title={asking ? "收起对话" : "就本场会议对话"}
          icon={<Icon name="chat" size={14} />}
          onClick={onToggleAsk}
        >
          对话
        </Button>
      ) : null}
      {meeting.hasMinutes || meeting.hasTranscript ? (
        <Button variant="outline" onClick={() => openDialog("export")}>
          导出
        </Button>
      ) : null}
      <Menu label="更多" trigger={<Icon name="more" />}>
        {tab !== "transcript" && meeting.hasTranscript ? (
          <MenuItem
            icon={<Icon name="quote" size={14} />}
            onSelect={() => {
              if (sourceOpen) shellLayoutStore.setState({ sourceOpen: false });
              else showSource();
            }}
          >
            {sourceOpen ? "收起原话" : "并排显示原话"}
          </MenuItem>
        ) : null}
        {tab !== "transcript" && meeting.hasTranscript ? <MenuSeparator /> : null}
        <MenuItem destructive icon={<Icon name="trash" size={14} />} onSelect={trashMeeting}>
          移到回收站
        </MenuItem>
      </Menu>
      <PanelToggle side="right" open={inspectorOpen} name="右侧面板" onToggle={toggleInspector} />
    </>
  );
}
