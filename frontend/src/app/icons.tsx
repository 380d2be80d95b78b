import type { SVGProps } from 'react';

/** The four-colour "G" of the first tab. */
export function GoogleIcon(props: SVGProps<SVGSVGElement>) {
  return (
    <svg viewBox="0 0 24 24" aria-hidden="true" {...props}>
      <path fill="#4285F4" d="M22.56 12.25c0-.78-.07-1.53-.2-2.25H12v4.26h5.92c-.26 1.37-1.04 2.53-2.21 3.31v2.77h3.57c2.08-1.92 3.28-4.74 3.28-8.09z" />
      <path fill="#34A853" d="M12 23c2.97 0 5.46-.98 7.28-2.66l-3.57-2.77c-.98.66-2.23 1.06-3.71 1.06-2.86 0-5.29-1.93-6.16-4.53H2.18v2.84C3.99 20.53 7.7 23 12 23z" />
      <path fill="#FBBC05" d="M5.84 14.09c-.22-.66-.35-1.36-.35-2.09s.13-1.43.35-2.09V7.07H2.18C1.43 8.55 1 10.22 1 12s.43 3.45 1.18 4.93l3.66-2.84z" />
      <path fill="#EA4335" d="M12 5.38c1.62 0 3.06.56 4.21 1.64l3.15-3.15C17.45 2.09 14.97 1 12 1 7.7 1 3.99 3.47 2.18 7.07l3.66 2.84c.87-2.6 3.3-4.53 6.16-4.53z" />
    </svg>
  );
}

/** The first tab's icon during the festive days. */
export function ChristmasTree(props: SVGProps<SVGSVGElement>) {
  return (
    <svg viewBox="0 0 24 24" aria-hidden="true" data-testid="christmas-tree" {...props}>
      <path fill="#f5b82e" d="M12 1.2l.9 1.9 2 .2-1.5 1.4.4 2-1.8-1-1.8 1 .4-2L9.1 3.3l2-.2z" />
      <path fill="#1f9d55" d="M12 6l4.2 5h-2l4 4.8h-2.3L20 21H4l4.1-5.2H5.8l4-4.8h-2z" />
      <rect x="10.6" y="21" width="2.8" height="2.2" rx=".4" fill="#8b5a2b" />
      <circle cx="10" cy="13.5" r=".9" fill="#e3342f" />
      <circle cx="14.2" cy="17.2" r=".9" fill="#3b82f6" />
      <circle cx="9" cy="18.6" r=".8" fill="#f5b82e" />
      <circle cx="13.4" cy="10.6" r=".7" fill="#f5b82e" />
    </svg>
  );
}
