// Retrying or cancelling a background job (transcription, minutes, a model download).

import { useMutation } from "@tanstack/react-query";
import { api } from "../../api/routes";

export const useRetryJob = () => useMutation({ mutationFn: (id: string) => api.retryJob(id) });
export const useCancelJob = () => useMutation({ mutationFn: (id: string) => api.cancelJob(id) });
