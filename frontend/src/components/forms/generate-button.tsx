import type { ReactNode } from 'react';
import { Button, type ButtonProps } from '@/components/ui';

/** The full-width button that starts a form's job. */
export function GenerateButton({ icon, children, ...props }: Omit<ButtonProps, 'className'> & { icon: ReactNode }) {
  return (
    <Button className="w-full" {...props}>
      {icon}
      {children}
    </Button>
  );
}
