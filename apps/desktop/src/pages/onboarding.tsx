import { EmptyState } from "../components/page";
import { Button } from "../components/button";
import { useNavigate } from "../router/router";
import { useUpdateSettings } from "./settings-mutations";

export default function OnboardingPage() {
  const navigate = useNavigate();
  const update = useUpdateSettings();
  return (
    <div className="fail-screen" data-kelvary-drag-region="deep">
      <EmptyState
        title="欢迎使用 Kelvary"
        description="设置引导尚在建设中，可以直接开始使用"
        actions={
          <Button
            variant="primary"
           
            loading={update.isPending}
            onClick={() => update.mutate({ onboarded: true }, { onSuccess: () => navigate("/", { replace: true }) })}
          >
            开始使用
          </Button>
        }
      />
    </div>
  );
}
