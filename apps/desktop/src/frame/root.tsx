// The root of every window: theme from the settings, shell navigation
// requests, the launch link, the onboarding gate, and the page of the
// current route inside or outside the frame.

import { Component, Suspense, useEffect, useState, type ComponentType, type ErrorInfo, type ReactNode } from "react";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { invoke, inShell, listen } from "../shell/bridge";
import { Button } from "../components/button";
import { EmptyState, PageHeader } from "../components/page";
import { RenderedSignal, useRouter, useRouterState } from "../router/router";
import type { RouteId } from "../router/routes";
import { queries } from "../state/queries";
import { setAppearance } from "../state/stores";
import { AppFrame } from "./frame";

/** Every window follows the appearance of the settings once they load or change. */
function useSettingsTheme(): void {
  const appearance = useQuery(queries.settings()).data?.appearance;
  useEffect(() => {
    if (appearance) setAppearance(appearance);
  }, [appearance]);
}

function useShellNavigation(): void {
  const router = useRouter();
  useEffect(() => {
    const unlisten = listen("window:navigate", (location) => {
      if (typeof location === "string" && location.startsWith("/")) router.navigate(location);
    });
    let cancelled = false;
    if (inShell()) {
      invoke("launch_link")
        .then((link) => {
          if (!cancelled && typeof link === "string" && link.startsWith("/")) router.navigate(link);
        })
        .catch(() => undefined);
    }
    return () => {
      cancelled = true;
      unlisten();
    };
  }, [router]);
}

interface BoundaryProps {
  children: ReactNode;
  resetKey: string;
  fallback: (reset: () => void) => ReactNode;
}

class RouteErrorBoundary extends Component<BoundaryProps, { error: unknown }> {
  state = { error: null as unknown };
  static getDerivedStateFromError(error: unknown) {
    return { error: error ?? new Error("unknown") };
  }
  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error("页面加载失败", error, info.componentStack);
  }
  componentDidUpdate(previous: BoundaryProps) {
    if (previous.resetKey !== this.props.resetKey && this.state.error) this.setState({ error: null });
  }
  render() {
    if (this.state.error) return this.props.fallback(() => this.setState({ error: null }));
    return this.props.children;
  }
}

export function ErrorPage({ onRetry }: { onRetry: () => void }) {
  const router = useRouter();
  return (
    <>
      <PageHeader />
      <EmptyState
        title="页面加载失败"
        description="正在进行的录音不受影响"
        actions={
          <>
            <Button variant="primary" onClick={onRetry}>
              重试
            </Button>
            <Button variant="outline" onClick={() => router.navigate("/")}>
              返回会议列表
            </Button>
          </>
        }
      />
    </>
  );
}

export function NotFoundPage() {
  const router = useRouter();
  return (
    <>
      <PageHeader />
      <EmptyState
        title="页面不存在"
        description="链接已失效"
        actions={
          <Button variant="primary" onClick={() => router.navigate("/")}>
            返回会议列表
          </Button>
        }
      />
    </>
  );
}

/** Frame routes wait for the settings once: a first start goes to onboarding. */
function OnboardingGate({ children }: { children: ReactNode }) {
  const router = useRouter();
  const settings = useQuery(queries.settings());
  const onboarded = settings.data?.onboarded;
  // Waits only for the first answer: a later refetch of failed settings (a
  // page that reads them mounting) must not take the frame down and up again.
  const [settled, setSettled] = useState(false);
  const answered = !settings.isPending || settings.isError;
  useEffect(() => {
    if (answered) setSettled(true);
  }, [answered]);
  useEffect(() => {
    if (onboarded === false) router.navigate("/onboarding", { replace: true });
  }, [onboarded, router]);
  if (!settled && !answered) return null;
  if (onboarded === false) return null;
  return <>{children}</>;
}

/** The component a route shows; the application's route table gives it, so that the frame needs no page. */
export type PageFor = (id: RouteId) => ComponentType;

function RoutePage({ pageFor }: { pageFor: PageFor }) {
  const client = useQueryClient();
  const { match, location } = useRouterState();
  const [attempt, setAttempt] = useState(0);
  if (!match) {
    return (
      <>
        <NotFoundPage />
        <RenderedSignal location={location} />
      </>
    );
  }
  const Page = pageFor(match.id);
  const pageKey = match.id === "meeting" || match.id === "thread" ? `${match.id}:${match.path}` : match.id;
  return (
    <RouteErrorBoundary
      resetKey={`${location}#${attempt}`}
      fallback={(reset) => (
        <>
          <ErrorPage
            onRetry={() => {
              reset();
              setAttempt((n) => n + 1);
              void client.refetchQueries({ type: "active" });
            }}
          />
          <RenderedSignal location={location} />
        </>
      )}
    >
      <Suspense fallback={null}>
        <Page key={pageKey} />
        <RenderedSignal location={location} />
      </Suspense>
    </RouteErrorBoundary>
  );
}

export function App({ pageFor }: { pageFor: PageFor }) {
  useSettingsTheme();
  useShellNavigation();
  const { match } = useRouterState();
  const inFrame = match === undefined || match.inFrame;
  if (!inFrame) return <RoutePage pageFor={pageFor} />;
  return (
    <OnboardingGate>
      <AppFrame>
        <RoutePage pageFor={pageFor} />
      </AppFrame>
    </OnboardingGate>
  );
}
