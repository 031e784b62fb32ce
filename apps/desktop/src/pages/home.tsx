import { useQuery } from "@tanstack/react-query";
import { FolderIcon } from "../components/folder";
import { useRouterState } from "../router/router";
import { queries } from "../state/queries";
import { PendingPage } from "./placeholder";

export function HomePage() {
  const { match } = useRouterState();
  const folderId = match?.id === "folder" ? match.params.folderId : undefined;
  const folders = useQuery({ ...queries.folders(), enabled: folderId !== undefined });
  if (folderId === undefined) return <PendingPage title="会议" icon="meetings" />;
  const folder = folders.data?.find((f) => f.id === folderId);
  return (
    <PendingPage
      title={folder?.name ?? (folders.isSuccess ? "文件夹不存在" : "")}
      icon="folder"
      lead={folder ? <FolderIcon icon={folder.icon} color={folder.color} size="medium" /> : undefined}
    />
  );
}
