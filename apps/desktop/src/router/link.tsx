import { forwardRef, type AnchorHTMLAttributes } from "react";
import { useRouter, type NavigateOptions } from "./router";
import { matchLocation, splitLocation } from "./routes";
import { preloadRoute } from "./preload";

export interface LinkProps extends Omit<AnchorHTMLAttributes<HTMLAnchorElement>, "href"> {
  to: string;
  options?: NavigateOptions;
  /** Marks the link current; by default when the path (without query) matches. */
  current?: boolean;
}

export const Link = forwardRef<HTMLAnchorElement, LinkProps>(function Link(
  { to, options, current, onClick, onMouseEnter, onFocus, ...rest },
  ref,
) {
  const router = useRouter();
  const isCurrent = current ?? splitLocation(router.state.location).path === splitLocation(to).path;
  const preload = () => {
    const match = matchLocation(to);
    if (match) preloadRoute(match.id);
  };
  return (
    <a
      ref={ref}
      href={`#${to}`}
      aria-current={isCurrent ? "page" : undefined}
      onClick={(event) => {
        onClick?.(event);
        if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey) return;
        event.preventDefault();
        router.navigate(to, options);
      }}
      onMouseEnter={(event) => {
        onMouseEnter?.(event);
        preload();
      }}
      onFocus={(event) => {
        onFocus?.(event);
        preload();
      }}
      {...rest}
    />
  );
});
