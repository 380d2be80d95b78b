import { Toaster as Sonner } from 'sonner';
import { useTheme } from '@/lib/theme';

export const TOAST_DURATION_MS = 4000;

/** The page's one toast area: bottom right, three visible at once, popover colours from the theme. */
export function Toaster() {
  const { effectiveTheme } = useTheme();
  return (
    <Sonner
      theme={effectiveTheme}
      position="bottom-right"
      duration={TOAST_DURATION_MS}
      visibleToasts={3}
      gap={14}
      offset={32}
      className="toaster group"
      style={{ width: 356 }}
      toastOptions={{ classNames: { toast: 'font-sans', description: 'text-muted-foreground' } }}
    />
  );
}
