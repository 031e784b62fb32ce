// What choosing a palette row does: open a meeting, folder, setting or page,
// run a command, or send the query as a question to all meetings.

import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { useAsk } from "../features/ask/state";
import { useStartRecording } from "../features/recording/start";
import { updateSettingsOptions } from "../features/settings/mutations";
import { useRouter } from "../router/router";
import { queries } from "../state/queries";
import { closeSearch, openCreateFolder } from "../state/stores";
import { askSceneReady, resultLocation, type Command, type Item } from "./search-model";

export function useSearchActions({ open, input, dark, onImport }: { open: boolean; input: string; dark: boolean; onImport: () => void }) {
  const router = useRouter();
  const client = useQueryClient();
  const { start } = useStartRecording();
  const updateSettings = useMutation(updateSettingsOptions(client));
  const settings = useQuery({ ...queries.settings(), enabled: open }).data;
  const close = (keep = "") => closeSearch(keep);
  const ask = useAsk({
    threadId: null,
    scope: { type: "all" },
    model: null,
    onStarted: (thread) => {
      close();
      router.navigate(`/ask/${encodeURIComponent(thread.id)}`);
    },
  });

  const runCommand = (command: Command) => {
    close();
    switch (command.id) {
      case "record":
        start();
        break;
      case "import":
        onImport();
        break;
      case "ask":
        router.navigate("/ask");
        break;
      case "new-folder":
        openCreateFolder((folder) => router.navigate(`/folders/${encodeURIComponent(folder.id)}`));
        break;
      case "appearance":
        updateSettings.mutate({ appearance: dark ? "light" : "dark" });
        break;
      case "settings":
        router.navigate("/settings");
        break;
      case "calendar":
        router.navigate("/calendar");
        break;
      case "trash":
        router.navigate("/trash");
        break;
    }
  };

  const choose = (item: Item) => {
    switch (item.kind) {
      case "ask": {
        const text = input.trim();
        if (askSceneReady(settings) && text) {
          // The dialog stays open while sending; a failure leaves the question in it.
          ask.ask(text);
          break;
        }
        // Without a usable model the ask page takes the question from its "q" parameter.
        close();
        router.navigate(text ? `/ask?q=${encodeURIComponent(text)}` : "/ask");
        break;
      }
      case "folder":
        close();
        router.navigate(`/folders/${encodeURIComponent(item.folderId)}`);
        break;
      case "command":
        runCommand(item.command);
        break;
      case "title":
        close(input);
        router.navigate(resultLocation(item.group.meetingId));
        break;
      case "match":
        close(input);
        router.navigate(resultLocation(item.group.meetingId, item.match));
        break;
      case "setting":
        close();
        router.navigate(`/settings/${item.section}?item=${encodeURIComponent(item.item)}`);
        break;
      case "recent":
        close();
        router.navigate(`/meetings/${encodeURIComponent(item.meetingId)}`);
        break;
    }
  };

  return { choose, close, asking: ask.pending };
}
