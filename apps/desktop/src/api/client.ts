// The HTTP side of the API client: the connection record, URL building,
// requests with the bearer token and the mapping of failures to ApiError.

import { invoke, inShell, shellErrorText } from "../shell/bridge";

export type ApiErrorCode =
  | "not_found"
  | "invalid"
  | "conflict"
  | "permission"
  | "not_configured"
  | "unavailable"
  | "internal"
  | "offline";

const knownCodes: ReadonlySet<string> = new Set<ApiErrorCode>([
  "not_found",
  "invalid",
  "conflict",
  "permission",
  "not_configured",
  "unavailable",
  "internal",
  "offline",
]);

export class ApiError extends Error {
  readonly code: ApiErrorCode;
  readonly status: number;
  constructor(code: ApiErrorCode, message: string, status = 0) {
    super(message);
    this.name = "ApiError";
    this.code = code;
    this.status = status;
  }
}

export const unknownErrorMessage = "发生未知错误";
export const offlineMessage = "连接失败：后台服务无响应";

/** The text every toast and inline error shows for a failure. */
export function errorMessage(error: unknown): string {
  return error instanceof ApiError ? error.message : unknownErrorMessage;
}

export interface BackendConnection {
  url: string;
  token: string;
}

let connection: BackendConnection | null = null;

/** The development API, used only outside the desktop window. */
export function developmentConnection(): BackendConnection {
  const env = import.meta.env;
  return {
    url: trimSlash(env.VITE_KELVARY_API_URL || "http://127.0.0.1:4317"),
    token: env.VITE_KELVARY_API_TOKEN || "zqj",
  };
}

function trimSlash(url: string): string {
  return url.replace(/\/+$/, "");
}

/** Stores the connection once per window, asking the shell when none is given. */
export async function startApi(given?: BackendConnection): Promise<BackendConnection> {
  if (given) {
    connection = { url: given.url, token: given.token };
    return connection;
  }
  if (inShell()) {
    let answer: { url: string; token: string };
    try {
      answer = await invoke("backend");
    } catch (error) {
      throw new ApiError("unavailable", shellErrorText(error) ?? String(error));
    }
    if (!answer || typeof answer.url !== "string" || typeof answer.token !== "string") {
      throw new ApiError("unavailable", unknownErrorMessage);
    }
    connection = { url: trimSlash(answer.url), token: answer.token };
  } else {
    connection = developmentConnection();
  }
  return connection;
}

/** Forgets the connection (tests only). */
export function resetApiForTests(): void {
  connection = null;
}

export function backendConnection(): BackendConnection {
  if (!connection) throw new Error("尚未调用 startApi()");
  return connection;
}

export type QueryValue = string | number | boolean | null | undefined;
export type QueryRecord = Record<string, QueryValue>;

export function apiUrl(path: string, query?: QueryRecord): string {
  const { url } = backendConnection();
  const params = new URLSearchParams();
  for (const [key, value] of Object.entries(query ?? {})) {
    if (value === undefined || value === null) continue;
    params.append(key, String(value));
  }
  const text = params.toString();
  return `${url}/v1${path}${text ? `?${text}` : ""}`;
}

/** A URL the web view loads by itself (event stream, audio): token in the query. */
export function mediaUrl(path: string): string {
  return apiUrl(path, { token: backendConnection().token });
}

export interface RequestOptions {
  body?: unknown;
  query?: QueryRecord;
  signal?: AbortSignal;
  /** A request that only reads, whatever its method: it changes nothing, so it need not outlive the page. */
  reads?: boolean;
}

// A change's request outlives the page that sent it (a reload, the window
// closed), as the user saw the change made. The browser keeps at most 64 KiB
// of such bodies in flight and refuses one past that; a body counts here
// until its answer's head comes, there until the answer's end, so half of
// it is ours. A larger body goes as an ordinary request.
const keptLimit = 32 * 1024;
let keptBytes = 0;

function bodyBytes(body: BodyInit | undefined): number {
  if (body === undefined) return 0;
  if (typeof body !== "string") return Infinity;
  return body.length * 3 <= keptLimit ? body.length * 3 : new TextEncoder().encode(body).length;
}

async function send(url: string, init: RequestInit, reads: boolean): Promise<Response> {
  const bytes = reads || init.method === "GET" || init.method === "HEAD" ? Infinity : bodyBytes(init.body ?? undefined);
  if (keptBytes + bytes > keptLimit) return fetch(url, init);
  keptBytes += bytes;
  try {
    return await fetch(url, { ...init, keepalive: true });
  } finally {
    keptBytes -= bytes;
  }
}

export async function apiRequest(method: string, path: string, options: RequestOptions = {}): Promise<Response> {
  const { token } = backendConnection();
  const headers: Record<string, string> = { Authorization: `Bearer ${token}` };
  let body: BodyInit | undefined;
  if (options.body instanceof FormData) {
    body = options.body;
  } else if (options.body !== undefined) {
    body = JSON.stringify(options.body);
    headers["Content-Type"] = "application/json";
  }
  let response: Response;
  try {
    response = await send(apiUrl(path, options.query), { method, headers, body, signal: options.signal }, options.reads ?? false);
  } catch (error) {
    if (options.signal?.aborted) throw error;
    throw new ApiError("offline", offlineMessage, 0);
  }
  if (response.ok) return response;
  throw await failureOf(response);
}

async function failureOf(response: Response): Promise<ApiError> {
  let body: unknown = null;
  try {
    body = JSON.parse(await response.text());
  } catch {
    body = null;
  }
  const record = body && typeof body === "object" ? (body as Record<string, unknown>) : {};
  const code = typeof record.code === "string" && knownCodes.has(record.code) ? (record.code as ApiErrorCode) : "internal";
  const message =
    typeof record.message === "string" && record.message !== ""
      ? record.message
      : `后台服务错误（${response.status}）`;
  return new ApiError(code, message, response.status);
}

export async function apiJson<T>(method: string, path: string, options?: RequestOptions): Promise<T> {
  const response = await apiRequest(method, path, options);
  return (await response.json()) as T;
}

export async function apiText(method: string, path: string, options?: RequestOptions): Promise<string> {
  const response = await apiRequest(method, path, options);
  return response.text();
}

export async function apiSend(method: string, path: string, options?: RequestOptions): Promise<void> {
  const response = await apiRequest(method, path, options);
  // Drain the body so the connection can be reused.
  await response.arrayBuffer().catch(() => undefined);
}
