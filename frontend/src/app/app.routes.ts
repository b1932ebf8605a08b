import { Routes } from '@angular/router';
import { Layout } from './layout/layout';
import { leaveGuard } from './layout/leave.guard';
import { signInGuard } from './layout/sign-in.guard';
import { ChatPage } from './pages/chat/chat';

// The shell and the chat, the first screen, are in the first bundle; every
// other page's code is fetched when the page first opens.
const load = {
  marketplacePage: () => import('./pages/marketplace/marketplace').then((m) => m.MarketplacePage),
  settingsPage: () => import('./pages/settings/settings').then((m) => m.SettingsPage),
  tasksHistory: () => import('./pages/tasks/tasks-history').then((m) => m.TasksHistory),
  tasksJobs: () => import('./pages/tasks/tasks-jobs').then((m) => m.TasksJobs),
  jobDetail: () => import('./pages/tasks/job-detail').then((m) => m.JobDetail),
  connectionsPage: () => import('./pages/connections/connections').then((m) => m.ConnectionsPage),
  tasksLayout: () => import('./pages/tasks/tasks-layout').then((m) => m.TasksLayout),
  accountPage: () => import('./pages/account/account').then((m) => m.AccountPage),
  myInfoPage: () => import('./pages/my-info/my-info').then((m) => m.MyInfoPage),
  analyticsPage: () => import('./pages/analytics/analytics').then((m) => m.AnalyticsPage),
  feedbackPage: () => import('./pages/feedback/feedback').then((m) => m.FeedbackPage),
  adminPage: () => import('./pages/admin/admin').then((m) => m.AdminPage),
  workflowsPage: () => import('./pages/workflows/workflows').then((m) => m.WorkflowsPage),
  webhooksPage: () => import('./pages/webhooks/webhooks').then((m) => m.WebhooksPage),
  useCasesPage: () => import('./pages/use-cases/use-cases').then((m) => m.UseCasesPage),
  skillsCatalogPage: () => import('./pages/skills/skills').then((m) => m.SkillsCatalogPage),
  loginPage: () => import('./pages/login/login').then((m) => m.LoginPage),
  onboarding: () => import('./pages/onboarding/onboarding').then((m) => m.Onboarding),
  notFound: () => import('./pages/not-found').then((m) => m.NotFound),
};

const marketplace = (path: string, title: string, section: string) => ({
  path: `kelo-marketplace/${path}`,
  loadComponent: load.marketplacePage,
  title: `${title} | Kelo App`,
  data: { section },
});

const settings = (path: string, title: string, section: string) => ({
  path: `kelo-settings/${path}`,
  loadComponent: load.settingsPage,
  title: `${title} | Kelo App`,
  data: { section },
});

export const tasksRoutes: Routes = [
  { path: '', pathMatch: 'full', redirectTo: 'history' },
  { path: 'history', loadComponent: load.tasksHistory, title: 'Runs | Kelo App' },
  { path: 'jobs', loadComponent: load.tasksJobs, title: 'Scheduled | Kelo App' },
  { path: 'jobs/:id', loadComponent: load.jobDetail, title: 'Job Detail | Kelo App' },
  { path: 'scheduled', pathMatch: 'full', redirectTo: 'jobs' },
  { path: 'queue', pathMatch: 'full', redirectTo: 'jobs' },
];

export const layoutRoutes: Routes = [
  { path: '', pathMatch: 'full', component: ChatPage, title: 'Kelo' },
  { path: 'kelo-chat', component: ChatPage, title: 'Kelo Agent | Kelo App' },
  { path: 'kelo-connections', loadComponent: load.connectionsPage, title: 'Connections | Kelo App' },
  { path: 'kelo-tasks', loadComponent: load.tasksLayout, children: tasksRoutes },
  { path: 'kelo-marketplace', loadComponent: load.marketplacePage, title: 'Marketplace | Kelo App' },
  marketplace('purchases', 'My Purchases', 'my-purchases'),
  marketplace('requests', 'Request Skill', 'request-skill'),
  marketplace('sell', 'Sell a Skill', 'sell-skill'),
  marketplace('my-skills', 'My Skills', 'my-skills'),
  marketplace('profile', 'Developer Profile', 'profile'),
  marketplace('earnings', 'Earnings', 'earnings'),
  { path: 'kelo-settings', loadComponent: load.settingsPage, title: 'Settings | Kelo App' },
  settings('appearance', 'Appearance', 'appearance'),
  settings('profile', 'Profile', 'profile'),
  settings('security', 'Security', 'security'),
  settings('help', 'Help & Setup', 'help'),
  { path: 'kelo-settings/general', pathMatch: 'full', redirectTo: 'kelo-settings/appearance' },
  { path: 'kelo-settings/account', loadComponent: load.accountPage, title: 'Account | Kelo App' },
  { path: 'kelo-settings/my-info', loadComponent: load.myInfoPage, title: 'Identity & Data | Kelo App' },
  { path: 'kelo-settings/analytics', loadComponent: load.analyticsPage, title: 'Analytics | Kelo App' },
  settings('relay', 'Remote Access', 'relay'),
  { ...settings('firewall', 'Firewall', 'firewall'), canDeactivate: [leaveGuard] },
  { path: 'kelo-developer', pathMatch: 'full', redirectTo: 'kelo-marketplace/earnings' },
  { path: 'kelo-feedback', loadComponent: load.feedbackPage, title: 'Bugs & Features | Kelo App' },
  { path: 'kelo-admin', loadComponent: load.adminPage, title: 'Admin | Kelo App' },
  { path: 'kelo-account', pathMatch: 'full', redirectTo: 'kelo-settings/account' },
  { path: 'kelo-analytics', pathMatch: 'full', redirectTo: 'kelo-settings/analytics' },
  { path: 'kelo-history', pathMatch: 'full', redirectTo: 'kelo-tasks/history' },
  { path: 'kelo-schedules', pathMatch: 'full', redirectTo: 'kelo-tasks/scheduled' },
  { path: 'schedules', pathMatch: 'full', redirectTo: 'kelo-tasks/jobs' },
  { path: 'kelo-workflows', loadComponent: load.workflowsPage, title: 'Workflows | Kelo App' },
  { path: 'kelo-webhooks', loadComponent: load.webhooksPage, title: 'Webhooks | Kelo App' },
  { path: 'kelo-use-cases', loadComponent: load.useCasesPage, title: 'Templates | Kelo App' },
  { path: 'kelo-skills', loadComponent: load.skillsCatalogPage, title: 'Skills | Kelo App' },
];

export const routes: Routes = [
  { path: 'login', loadComponent: load.loginPage, title: 'Sign In | Kelo App' },
  { path: 'setup', loadComponent: load.onboarding, title: 'Setup | Kelo App' },
  { path: '', component: Layout, canActivate: [signInGuard], children: layoutRoutes },
  { path: '**', loadComponent: load.notFound, title: 'Not Found | Kelo App' },
];
