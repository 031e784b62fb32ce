// The server-state cache of one window and its defaults: nothing goes stale
// by age; pushed events and mutations refresh it.

import { MutationCache, QueryClient, type Mutation } from "@tanstack/react-query";
import { ApiError } from "../api/client";
import { reportMutationError } from "./mutations";

export const retryDelays = { base: 1000, max: 30000 };

export function shouldRetry(failureCount: number, error: unknown): boolean {
  return error instanceof ApiError && error.code === "offline" && failureCount < 3;
}

export function retryDelay(attempt: number): number {
  return Math.min(retryDelays.base * 2 ** attempt, retryDelays.max);
}

export function createQueryClient(): QueryClient {
  const mutationCache = new MutationCache({
    onError: (error, variables, _context, mutation) =>
      reportMutationError(client, error, variables, mutation as Mutation<unknown, unknown, unknown, unknown>),
  });
  const client: QueryClient = new QueryClient({
    mutationCache,
    defaultOptions: {
      queries: {
        networkMode: "always",
        staleTime: Infinity,
        gcTime: 600_000,
        refetchOnWindowFocus: false,
        refetchOnReconnect: false,
        retry: shouldRetry,
        retryDelay,
      },
      mutations: {
        networkMode: "always",
        retry: false,
      },
    },
  });
  return client;
}

/** The window's one cache. */
export const queryClient = createQueryClient();
