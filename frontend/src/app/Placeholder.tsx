import { SparklesIcon } from 'lucide-react';
import type { ComponentType, SVGProps } from 'react';

/** Stands in a slot until its screen is built. */
export function Placeholder({ title, icon: Icon = SparklesIcon }: { title: string; icon?: ComponentType<SVGProps<SVGSVGElement>> }) {
  return (
    <div className="flex h-full min-h-64 flex-col items-center justify-center gap-3 p-6 text-center" data-testid="placeholder">
      <div className="flex size-12 items-center justify-center rounded-2xl border bg-card shadow-sm">
        <Icon className="size-6 text-muted-foreground" />
      </div>
      <div className="space-y-1">
        <div className="text-sm font-semibold">{title}</div>
        <div className="text-xs text-muted-foreground">coming next</div>
      </div>
    </div>
  );
}
