// The JSON forms of the local API as the server writes them.

export type MeetingStatus = "recording" | "transcribing" | "summarizing" | "ready" | "failed" | "interrupted";

export interface Speaker {
  index: number;
  name: string;
  named: boolean;
}

export interface MeetingSummary {
  id: string;
  title: string;
  startedAt: number;
  durationMs: number;
  status: MeetingStatus;
  error: string | null;
  source: "recorded" | "imported";
  folderId: string | null;
  tldr: string | null;
  speakers: Speaker[];
  openActionCount: number;
  hasAudio: boolean;
  hasTranscript: boolean;
  hasMinutes: boolean;
  trashedAt: number | null;
}

/** A list's order and counts without its rows (GET /meetings/outline). */
export interface MeetingOutline {
  /** The folder and trash state's meetings, before the other conditions. */
  total: number;
  /** Of those, the ones with open action items. */
  withActions: number;
  /** The filter's meetings in list order, and their start times. */
  ids: string[];
  startedAt: number[];
  /** Whether each one's row has a line under its title (its height depends on it). */
  lined: boolean[];
}

export interface Ref {
  segmentId: number;
  startMs: number;
}

export interface Point {
  text: string;
  refs: Ref[];
}

export interface ActionItem {
  id: string;
  text: string;
  owner: string | null;
  due: string | null;
  done: boolean;
  refs: Ref[];
}

export type Block = { id: string; type: string } & (
  | { type: "conclusions" | "decisions" | "risks" | "questions"; items: Point[] }
  | { type: "actions"; items: ActionItem[] }
  | {
      type: "topic";
      title: string;
      summary: string;
      points: Point[];
      groups?: { title: string; points: Point[] }[];
      startMs: number;
      endMs: number;
    }
  | { type: "quotes"; items: { speaker: string; text: string; refs: Ref[] }[] }
  | { type: "timeline"; title: string; items: { when: string; title: string; detail: string | null; refs: Ref[] }[] }
  | {
      type: "comparison";
      title: string;
      columns: string[];
      rows: { label: string; cells: string[]; refs: Ref[] }[];
      conclusion: string | null;
    }
  | {
      type: "chart";
      title: string;
      kind: "bar" | "line" | "pie";
      unit: string | null;
      labels: string[];
      series: { name: string; values: (number | null)[] }[];
      note: string | null;
      refs: Ref[];
    }
  | { type: "flow"; title: string; steps: { title: string; detail: string | null; refs: Ref[] }[] }
  | { type: "mindmap"; title: string; root: MindNode }
  | { type: "fishbone"; problem: string; branches: { label: string; causes: Point[] }[] }
);

export interface MindNode {
  label: string;
  children: MindNode[];
}

export interface Minutes {
  id: string;
  meetingId: string;
  createdAt: number;
  model: string;
  effort: string | null;
  title: string;
  tldr: string;
  keywords: string[];
  blocks: Block[];
  edited: boolean;
  [key: string]: unknown;
}

export interface MinutesDraft {
  title: string;
  tldr: string;
  keywords: string[];
  blocks: Block[];
}

export interface VersionItem {
  id: string;
  createdAt: number;
  model: string;
  effort?: string | null;
  edited: boolean;
  current: boolean;
}

export interface MeetingDetail {
  meeting: MeetingSummary;
  notes: string;
  marks: number[];
  attendees: string[];
  calendarEventId?: string | null;
  minutes: Minutes | null;
  draft?: MinutesDraft | null;
  minutesVersions: VersionItem[];
  transcriptVersions: VersionItem[];
}

export interface Segment {
  id: number;
  speaker: number;
  startMs: number;
  endMs: number;
  text: string;
}

export interface Correction {
  segmentId: number;
  original: string;
  corrected: string;
  reason: string;
}

export interface TranscriptView {
  versionId: string | null;
  segments: Segment[];
  speakers: Speaker[];
  corrections: Correction[];
}

export type Waveform = number[];

export interface SpeakerGuess {
  index: number;
  name: string;
  reason: string;
  evidence: Ref | null;
}

export interface SearchHit {
  meetingId: string;
  meetingTitle: string;
  startedAt: number;
  matches: {
    field: "title" | "transcript" | "minutes" | "notes";
    segmentId: number | null;
    startMs: number | null;
    speaker: string | null;
    snippet: string;
  }[];
}

export interface Folder {
  id: string;
  name: string;
  icon: string;
  color: string;
  position: number;
  meetingCount: number;
}

export interface MeetingAction {
  meetingId: string;
  meetingTitle: string;
  startedAt: number;
  item: ActionItem;
}

export type RecordingPhase = "starting" | "recording" | "paused" | "saving";

export interface RecordingState {
  meetingId: string;
  title: string;
  phase: RecordingPhase;
  elapsedMs: number;
  system: boolean;
  mic: boolean;
  systemLevel: number;
  micLevel: number;
  autoStopInS: number | null;
  notice: string | null;
  marks: number[];
}

export interface LiveLine {
  id: number;
  speaker: number | null;
  startMs: number;
  text: string;
}

export interface LiveOutline {
  summary: string;
  topics: { title: string; points: string[]; startMs: number }[];
  actions: string[];
  updatedAt: number | null;
}

export interface CurrentRecording {
  state: RecordingState | null;
  lines: LiveLine[];
  outline: LiveOutline;
}

export interface NewMeeting {
  meetingId: string;
}

export type JobKind = "import" | "transcribe" | "summarize" | "modelDownload";
export type JobState = "queued" | "running" | "failed";

export interface Job {
  id: string;
  kind: JobKind;
  state: JobState;
  meetingId: string | null;
  modelId: string | null;
  stage: string;
  progress: number | null;
  error: string | null;
  startedAt: number;
}

export type PermissionKind = "microphone" | "systemAudio" | "calendar";
export type PermissionState = "granted" | "denied" | "undetermined" | string;
export type Permissions = Record<PermissionKind, PermissionState>;

export type AskScope = { type: "all" } | { type: "folder"; folderId: string } | { type: "meeting"; meetingId: string };

export type AskStep =
  | { type: "expand"; keywords: string[] }
  | { type: "gather"; meetings: number; quotes: number }
  | { type: "search"; query: string; meetings: number }
  | { type: "read"; meetingId: string; title: string }
  | { type: "actions"; count: number };

export interface Citation {
  meetingId: string;
  meetingTitle: string;
  segmentId: number;
  startMs: number;
  speaker: string;
  quote: string;
}

export interface SearchedMeeting {
  meetingId: string;
  title: string;
}

export interface ModelChoice {
  serviceId: string;
  model: string;
  effort: string | null;
}

export interface AskThread {
  id: string;
  title: string;
  scope: AskScope;
  model: ModelChoice | null;
  updatedAt: number;
}

export interface AskMessage {
  id: string;
  threadId: string;
  role: "user" | "assistant";
  text: string;
  citations: Citation[];
  state: "streaming" | "done" | "failed";
  error: string | null;
  model: string | null;
  effort: string | null;
  durationMs: number | null;
  reasoning: string | null;
  thoughtMs: number | null;
  searched: SearchedMeeting[];
  steps: AskStep[];
  createdAt: number;
}

export interface AskExchange {
  thread: AskThread;
  question: AskMessage;
  answer: AskMessage;
}

export interface Proposal {
  id: string;
  op: { type: string; [key: string]: unknown };
  reason: string;
  refs: Ref[];
  before: ActionItem | null;
  status: "pending" | "applied" | "rejected" | "conflict" | "undone";
}

export interface ChangeSet {
  id: string;
  meetingId: string;
  status: "running" | "ready" | "done" | "failed";
  createdAt: number;
  model: string;
  steps: AskStep[];
  proposals: Proposal[];
  note: string | null;
  error: string | null;
  undoable: boolean;
}

export interface CalendarInfo {
  id: string;
  title: string;
  color: string;
  account: string;
}

export interface CalendarEvent {
  id: string;
  title: string;
  start: number;
  end: number;
  allDay: boolean;
  color: string;
  calendarId: string;
  attendees: string[];
  location: string | null;
  joinUrl: string | null;
  meetingId: string | null;
}

export interface LlmModel {
  id: string;
  name: string | null;
  efforts: string[];
  defaultEffort: string | null;
}

export interface ModelService {
  id: string;
  provider: string;
  name: string;
  protocol: "openai" | "anthropic";
  baseUrl: string;
  cli: string | null;
  command: string | null;
  models: LlmModel[];
  hasKey: boolean;
  keyHint: string | null;
}

export interface LlmScenes {
  minutes: ModelChoice | null;
  ask: ModelChoice | null;
  quick: ModelChoice | null;
}

export interface CloudSpeechService {
  id: string;
  provider: string;
  name: string;
  baseUrl: string;
  model: string;
  hasKey: boolean;
  keyHint: string | null;
}

export interface SpeechSettings {
  engine: "local" | "cloud";
  localModel: string;
  language: string;
  services: CloudSpeechService[];
  cloudService: string | null;
}

export type Appearance = "system" | "light" | "dark";

export interface Settings {
  onboarded: boolean;
  llm: { services: ModelService[]; scenes: LlmScenes };
  speech: SpeechSettings;
  recording: { system: boolean; mic: boolean; autoStopSilenceMin: number };
  minutes: { language: string; autoGenerate: boolean; liveOutline: boolean; instruction: string };
  calendar: { enabled: boolean; hiddenCalendarIds: string[] };
  obsidian: { vault: string | null; folder: string; autoExport: boolean; includeTranscript: boolean };
  mcp: { scope: AskScope };
  vocabulary: string[];
  userName: string;
  appearance: Appearance;
  checkUpdates: boolean;
}

export interface UpdateSpeech {
  engine: "local" | "cloud";
  localModel: string;
  language: string;
  cloudService: string | null;
}

export interface UpdateSettings {
  onboarded?: boolean;
  llmScenes?: LlmScenes;
  speech?: UpdateSpeech;
  recording?: Settings["recording"];
  minutes?: Settings["minutes"];
  calendar?: Settings["calendar"];
  obsidian?: Settings["obsidian"];
  mcp?: Settings["mcp"];
  vocabulary?: string[];
  userName?: string;
  appearance?: Appearance;
  checkUpdates?: boolean;
}

export interface LlmProvider {
  id: string;
  name: string;
  protocol: "openai" | "anthropic";
  baseUrl: string;
  suggestedModels: string[];
  needsKey: boolean;
  keyUrl: string | null;
  running: boolean | null;
  cli: string | null;
  cliStatus: { path: string | null; version: string | null; loggedIn: boolean | null } | null;
}

export interface SpeechProvider {
  id: string;
  name: string;
  baseUrl: string;
  suggestedModels: string[];
  needsKey: boolean;
  keyUrl: string | null;
  retiring: { model: string; replacement: string; shutdown: string }[];
}

export interface SpeechModel {
  id: string;
  name: string;
  description: string;
  languages: string;
  sizeBytes: number;
  installed: boolean;
  active: boolean;
  recommended: boolean;
  unavailable: string | null;
}

export interface StorageReport {
  path: string;
  audioBytes: number;
  modelBytes: number;
  databaseBytes: number;
  meetingCount: number;
}

export interface AppInfo {
  version: string;
  demo: boolean;
  executable: string;
}

export interface McpClientState {
  client: "claudeDesktop" | "claudeCode" | "codex" | "antigravity";
  link: "missing" | "disconnected" | "connected" | "elsewhere" | "unknown";
  command: string | null;
  error: string | null;
}

// Request bodies.

export interface UpdateMeeting {
  title?: string;
  folderId?: string;
  notes?: string;
}

/** A meeting a move took out of its folder (null: it was in none). */
export interface MovedMeeting {
  id: string;
  folderId: string | null;
}

export interface SaveFolder {
  name: string;
  icon: string;
  color: string;
}

export interface UpdateAction {
  owner: string | null;
  due: string | null;
  done: boolean;
}

export interface StartRecording {
  title: string | null;
  system: boolean;
  mic: boolean;
  folderId: string | null;
  calendarEventId: string | null;
  attendees: string[];
}

export interface ExportRequest {
  format: "docx" | "pdf" | "markdown" | "srt" | "audio" | "obsidian";
  includeTranscript: boolean;
  path: string | null;
}

export interface GenerateMinutes {
  instruction?: string | null;
  model?: ModelChoice | null;
}

export interface AskRequest {
  threadId: string | null;
  scope: AskScope;
  question: string;
  model: ModelChoice | null;
  editMessageId?: string;
}

// Pushed events.

export type ServerEvent =
  | { type: "hello" }
  | { type: "meetingChanged"; meetingId: string }
  | { type: "meetingRemoved"; meetingId: string }
  | { type: "foldersChanged" }
  | { type: "settingsChanged" }
  | { type: "modelsChanged" }
  | { type: "calendarChanged" }
  | { type: "changeSetChanged"; meetingId: string; changeSetId: string }
  | { type: "jobChanged"; job: Job }
  | { type: "jobRemoved"; jobId: string }
  | { type: "recording"; state: RecordingState | null }
  | { type: "liveLines"; lines: LiveLine[] }
  | { type: "liveOutline"; outline: LiveOutline }
  | { type: "minutesStarted"; meetingId: string }
  | { type: "minutesHead"; meetingId: string; title: string; tldr: string; keywords: string[] }
  | { type: "minutesBlock"; meetingId: string; block: Block }
  | { type: "askReasoning"; threadId: string; messageId: string; text: string }
  | { type: "askStep"; threadId: string; messageId: string; step: AskStep }
  | { type: "askSearched"; threadId: string; messageId: string; meetings: SearchedMeeting[] }
  | { type: "askWaiting"; threadId: string; messageId: string }
  | { type: "askDelta"; threadId: string; messageId: string; text: string }
  | { type: "askCited"; threadId: string; messageId: string; citation: Citation }
  | { type: "askPredicted"; threadId: string; messageId: string; question: string }
  | { type: "askDone"; message: AskMessage };
