// Shown where asking needs a language model and none is set up.

import { Button } from "../../components/button";
import { Icon } from "../../components/icons";
import { EmptyState } from "../../components/page";
import { useNavigate } from "../../router/router";

export function LlmGuide({ description = "对话需要大模型。可选择在线服务商或本机模型" }: { description?: string }) {
  const navigate = useNavigate();
  return (
    <EmptyState
      icon={<Icon name="wand" size={28} />}
      title="未配置大模型"
      description={description}
      actions={
        <Button variant="primary" onClick={() => navigate("/settings/llm")}>
          前往设置
        </Button>
      }
    />
  );
}
